#pragma once
#include <xcb/xcb.h>

#include "platform/DisplayPower.h"

namespace LH {

// Display sleep through DPMS force-off on its own X connection; the X server wakes the displays
// on the next input by itself.
class DpmsDisplayPower : public DisplayPower {
 public:
  explicit DpmsDisplayPower(const char* displayName = nullptr);
  ~DpmsDisplayPower() override;
  DpmsDisplayPower(const DpmsDisplayPower&) = delete;
  DpmsDisplayPower& operator=(const DpmsDisplayPower&) = delete;

  bool sleepDisplaysNow() override;

 private:
  xcb_connection_t* c_ = nullptr;
  bool dpms_ = false;
  bool absenceLogged_ = false;
};

}  // namespace LH
