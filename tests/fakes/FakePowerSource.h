#pragma once
#include <functional>

#include "fakes/CallLog.h"
#include "platform/PowerSource.h"

namespace LHTest {

class FakePowerSource : public LH::PowerSource {
 public:
  explicit FakePowerSource(CallLog* log = nullptr) : log_(log) {}
  bool ac = true;

  bool onAC() override {
    if (log_) log_->add("power.read");
    return ac;
  }
  void onHint(std::function<void()> hint) override {
    if (log_) log_->add("power.watch");
    hint_ = std::move(hint);
  }
  // Plugged in or out: the new state and the notice, as the system gives them.
  void set(bool onMains) {
    ac = onMains;
    if (hint_) hint_();
  }

 private:
  CallLog* log_;
  std::function<void()> hint_;
};

}  // namespace LHTest
