#pragma once
#include <functional>
#include <memory>

namespace LH {

// Where the computer's power comes from.
class PowerSource {
 public:
  virtual ~PowerSource() = default;
  // A fresh reading: true on mains power (also when the machine has no battery at all).
  virtual bool onAC() = 0;
  // `hint` runs (on any thread) whenever the source may have changed; set once.
  virtual void onHint(std::function<void()> hint) = 0;
};

// UPower on the system bus while it answers, else /sys/class/power_supply.
std::shared_ptr<PowerSource> makePowerSource();

}  // namespace LH
