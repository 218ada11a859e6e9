#pragma once
#include <atomic>
#include <functional>
#include <mutex>

#include "platform/LockState.h"

namespace LHTest {

class FakeLockState : public LH::LockState {
 public:
  std::atomic<bool> locked{false};
  std::atomic<int> reads{0};

  bool isLocked() override {
    ++reads;
    return locked;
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

 private:
  std::mutex lock_;
  std::function<void()> hint_;
};

}  // namespace LHTest
