#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/LockState.h"

namespace LHTest {

class FakeLockState : public LH::LockState {
 public:
  std::atomic<bool> locked{false};
  std::atomic<bool> answers{true};  // false: every reading times out
  std::atomic<int> reads{0};

  std::optional<bool> isLocked() override {
    {
      std::unique_lock guard(gateLock_);
      ++held_;
      gateChanged_.notify_all();
      gateChanged_.wait(guard, [&] { return open_; });
      --held_;
    }
    ++reads;
    if (!answers) return std::nullopt;
    return locked.load();
  }
  void onHint(std::function<void()> h) override {
    std::lock_guard guard(lock_);
    hint_ = std::move(h);
    ++hintsSet;
  }
  // What a lock notification does: a hint, without saying what changed.
  void sendHint() {
    std::function<void()> h;
    {
      std::lock_guard guard(lock_);
      h = hint_;
    }
    if (h) h();
  }
  int hintsSet = 0;

  // A source slow to answer: readings wait inside isLocked() until letGo().
  void hold() {
    std::lock_guard guard(gateLock_);
    open_ = false;
  }
  void letGo() {
    std::lock_guard guard(gateLock_);
    open_ = true;
    gateChanged_.notify_all();
  }
  // Waits until a reading is waiting inside isLocked().
  bool waitForHeldReading(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(gateLock_);
    return gateChanged_.wait_for(guard, timeout, [&] { return held_ > 0; });
  }

 private:
  std::mutex lock_;
  std::function<void()> hint_;
  std::mutex gateLock_;
  std::condition_variable gateChanged_;
  bool open_ = true;
  int held_ = 0;
};

}  // namespace LHTest
