#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/SerialQueue.h"

namespace LHTest {

// Work and timers on virtual time, driven by the test's own thread: they run only inside
// advance(), in order of their due time (in order of scheduling when due together). Work may be
// scheduled from any thread (a server queue posting its events).
class ManualTimeline {
 public:
  explicit ManualTimeline(double start = 0) : time_(start) {}

  // Runs everything due up to time + seconds (work that comes due meanwhile included).
  void advance(double seconds) {
    std::unique_lock g(lock_);
    double target = time_ + seconds;
    for (;;) {
      auto next = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
      });
      if (next == items_.end() || next->due > target + 1e-9) break;
      {
        Item item = std::move(*next);
        items_.erase(next);
        time_ = std::max(time_, item.due);
        g.unlock();  // the task may schedule more
        if (!*item.cancelled) item.task();
      }
      g.lock();
    }
    time_ = target;
  }
  // Runs what is due now.
  void drain() { advance(0); }
  size_t pending() const {
    std::lock_guard g(lock_);
    return size_t(std::count_if(items_.begin(), items_.end(), [](const Item& i) { return !*i.cancelled; }));
  }

 protected:
  double time() const {
    std::lock_guard g(lock_);
    return time_;
  }
  LH::TimerRef schedule(double delay, std::function<void()> task) {
    auto cancelled = std::make_shared<bool>(false);
    std::lock_guard g(lock_);
    items_.push_back(Item{time_ + std::max(0.0, delay), sequence_++, std::move(task), cancelled});
    return std::make_shared<Handle>(cancelled);
  }
  LH::TimerRef schedule(LH::Duration delay, std::function<void()> task) {
    return schedule(std::chrono::duration<double>(delay).count(), std::move(task));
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

  mutable std::mutex lock_;
  double time_;
  uint64_t sequence_ = 0;
  std::vector<Item> items_;
};

}  // namespace LHTest
