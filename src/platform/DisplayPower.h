#pragma once
#include <memory>

namespace LH {

// Puts the displays to sleep; any input wakes them.
class DisplayPower {
 public:
  virtual ~DisplayPower() = default;
  // False when the displays cannot be put to sleep here.
  virtual bool sleepDisplaysNow() = 0;
  // Whether the displays still sleep since sleepDisplaysNow (input has not woken them).
  virtual bool displaysAsleep() = 0;
  // Puts back the user's power-saving setting that sleepDisplaysNow had to change; harmless when
  // it changed nothing.
  virtual void restoreSetting() = 0;
};

std::shared_ptr<DisplayPower> makeDisplayPower();

}  // namespace LH
