#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/Clock.h"
#include "base/MainThread.h"

namespace LHTest {

// A main thread and clock on virtual time, driven by the test's own thread: posted work and timers
// run only inside advance(), in order of their due time, so tests never sleep.
class ManualMainThread : public LH::MainThread, public LH::Clock {
 public:
  void post(std::function<void()> task) override { schedule(0, std::move(task)); }
  LH::TimerRef after(LH::Duration delay, std::function<void()> task) override {
    return schedule(std::chrono::duration<double>(delay).count(), std::move(task));
  }
  bool isCurrent() const override { return true; }

  double now() const override { return 1.8e9 + time_; }
  double uptime() const override { return time_; }

  // Runs everything due up to time + seconds (work that comes due meanwhile included).
  void advance(double seconds) {
    double target = time_ + seconds;
    for (;;) {
      auto next = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
      });
      if (next == items_.end() || next->due > target + 1e-9) break;
      Item item = std::move(*next);
      items_.erase(next);
      time_ = std::max(time_, item.due);
      if (!*item.cancelled) item.task();
    }
    time_ = target;
  }
  // Runs what is due now.
  void drain() { advance(0); }
  size_t pending() const {
    return size_t(std::count_if(items_.begin(), items_.end(), [](const Item& i) { return !*i.cancelled; }));
  }

 private:
  struct Item {
    double due;
    uint64_t sequence;
    std::function<void()> task;
    std::shared_ptr<bool> cancelled;
  };
  struct Handle : LH::Timer {
    explicit Handle(std::shared_ptr<bool> c) : cancelled(std::move(c)) {}
    void cancel() override { *cancelled = true; }
    std::shared_ptr<bool> cancelled;
  };
  LH::TimerRef schedule(double delay, std::function<void()> task) {
    auto cancelled = std::make_shared<bool>(false);
    items_.push_back(Item{time_ + std::max(0.0, delay), sequence_++, std::move(task), cancelled});
    return std::make_shared<Handle>(cancelled);
  }

  double time_ = 1000.0;
  uint64_t sequence_ = 0;
  std::vector<Item> items_;
};

}  // namespace LHTest
