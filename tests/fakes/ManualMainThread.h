#pragma once
#include <functional>

#include "base/Clock.h"
#include "base/MainThread.h"
#include "fakes/ManualTimeline.h"

namespace LHTest {

// A main thread and clock on virtual time, driven by the test's own thread: posted work and timers
// run only inside advance(), in order of their due time, so tests never sleep.
class ManualMainThread : public LH::MainThread, public LH::Clock, public ManualTimeline {
 public:
  ManualMainThread() : ManualTimeline(1000.0) {}
  void post(std::function<void()> task) override { schedule(0.0, std::move(task)); }
  LH::TimerRef after(LH::Duration delay, std::function<void()> task) override { return schedule(delay, std::move(task)); }
  bool isCurrent() const override { return true; }

  double now() const override { return 1.8e9 + time(); }
  double uptime() const override { return time(); }
};

}  // namespace LHTest
