#pragma once
#include "base/Clock.h"
#include "platform/IdleTime.h"

namespace LHTest {

// Idle time on the test's clock; touch() is local input at the clock's current time.
class FakeIdleTime : public LH::IdleTime {
 public:
  explicit FakeIdleTime(const LH::Clock& clock) : clock_(clock), lastInput_(clock.uptime() - 3600) {}
  void touch() { lastInput_ = clock_.uptime(); }
  std::optional<double> secondsSinceLastInput() override { return clock_.uptime() - lastInput_; }

 private:
  const LH::Clock& clock_;
  double lastInput_;
};

}  // namespace LHTest
