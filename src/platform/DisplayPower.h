#pragma once
#include <memory>

namespace LH {

// Puts the displays to sleep; any input wakes them.
class DisplayPower {
 public:
  virtual ~DisplayPower() = default;
  // False when the displays cannot be put to sleep here.
  virtual bool sleepDisplaysNow() = 0;
};

std::shared_ptr<DisplayPower> makeDisplayPower();

}  // namespace LH
