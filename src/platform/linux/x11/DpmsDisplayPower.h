#pragma once
#include <xcb/xcb.h>

#include "platform/DisplayPower.h"

namespace LH {

// Display sleep through DPMS force-off on its own X connection; the X server wakes the displays
// on the next input by itself. Forcing a level needs DPMS switched on: when the user had it off,
// it is switched off again by restoreSetting().
class DpmsDisplayPower : public DisplayPower {
 public:
  explicit DpmsDisplayPower(const char* displayName = nullptr);
  ~DpmsDisplayPower() override;
  DpmsDisplayPower(const DpmsDisplayPower&) = delete;
  DpmsDisplayPower& operator=(const DpmsDisplayPower&) = delete;

  bool sleepDisplaysNow() override;
  bool displaysAsleep() override;
  void restoreSetting() override;

 private:
  bool usable();

  xcb_connection_t* c_ = nullptr;
  bool dpms_ = false;
  bool absenceLogged_ = false;
  bool switchedOn_ = false;  // DPMS was off until sleepDisplaysNow switched it on
};

}  // namespace LH
