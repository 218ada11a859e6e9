#pragma once
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "reachability/RelayContext.h"

namespace LHTest {

// The relay's real queue and sockets with a clock the test can move forward: jump() makes minutes
// pass at once, and every timer that comes due by then runs. For rules that take minutes against
// a real server (which keeps its own time).
class ShiftedClockContext : public LH::RelayContext, public std::enable_shared_from_this<ShiftedClockContext> {
 public:
  void post(std::function<void()> task) override { base_->post(std::move(task)); }
  bool isCurrent() const override { return base_->isCurrent(); }
  double now() const override { return base_->now() + offset_.load(); }
  std::unique_ptr<LH::UdpFlow> open(const std::string& host, uint16_t port, LH::UdpFlow::Handlers handlers) override {
    return base_->open(host, port, std::move(handlers));
  }
  LH::TimerRef after(LH::Duration delay, std::function<void()> task) override {
    auto entry = std::make_shared<Entry>();
    entry->due = now() + std::chrono::duration<double>(delay).count();
    entry->task = std::move(task);
    entry->real = base_->after(delay, [entry] { entry->run(); });
    entries_.push_back(entry);
    return entry;
  }

  // From the test's thread: the clock moves on by `seconds`; what came due runs, in order.
  void jump(double seconds) {
    base_->sync([&] {
      offset_ = offset_.load() + seconds;
      for (;;) {
        std::erase_if(entries_, [](const auto& e) { return e->finished; });
        auto next = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a->due < b->due; });
        if (next == entries_.end() || (*next)->due > now()) break;
        (*next)->run();
      }
    });
  }

 private:
  struct Entry : LH::Timer {
    double due = 0;
    std::function<void()> task;
    LH::TimerRef real;
    bool finished = false;
    void run() {
      if (finished) return;
      finished = true;
      if (real) real->cancel();
      auto t = std::move(task);
      task = nullptr;
      t();
    }
    void cancel() override {
      finished = true;
      task = nullptr;
      if (real) real->cancel();
    }
  };

  std::shared_ptr<LH::RelayContext> base_ = LH::RelayContext::shared();
  std::atomic<double> offset_{0};
  std::vector<std::shared_ptr<Entry>> entries_;  // on the queue only
};

}  // namespace LHTest
