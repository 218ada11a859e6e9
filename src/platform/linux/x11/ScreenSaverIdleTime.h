#pragma once
#include <xcb/xcb.h>

#include "platform/IdleTime.h"

namespace LH {

// Idle time from the X screen-saver extension on its own connection.
class ScreenSaverIdleTime : public IdleTime {
 public:
  explicit ScreenSaverIdleTime(const char* displayName = nullptr);
  ~ScreenSaverIdleTime() override;
  ScreenSaverIdleTime(const ScreenSaverIdleTime&) = delete;
  ScreenSaverIdleTime& operator=(const ScreenSaverIdleTime&) = delete;

  std::optional<double> secondsSinceLastInput() override;

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  bool present_ = false;
};

}  // namespace LH
