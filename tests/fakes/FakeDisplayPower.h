#pragma once
#include "platform/DisplayPower.h"

namespace LHTest {

// DPMS as an X server keeps it: an enabled flag (the user's setting) and a power level.
class FakeDisplayPower : public LH::DisplayPower {
 public:
  int calls = 0;
  bool available = true;
  bool enabled = false;  // the user's setting
  bool asleep = false;

  bool sleepDisplaysNow() override {
    ++calls;
    if (!available) return false;
    if (!enabled) {
      enabled = true;
      switchedOn_ = true;
    }
    asleep = true;
    return true;
  }
  bool displaysAsleep() override { return enabled && asleep; }
  void restoreSetting() override {
    if (!switchedOn_) return;
    switchedOn_ = false;
    enabled = false;
    asleep = false;  // switching DPMS off wakes the displays
  }
  // Local input, as the X server handles it.
  void wake() { asleep = false; }

 private:
  bool switchedOn_ = false;
};

}  // namespace LHTest
