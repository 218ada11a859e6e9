#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "base/MainThread.h"
#include "platform/LockState.h"

namespace LH {

// Knows whether the screen is locked and tells its handlers when that changes. Everything but
// lockedNow runs on the main thread (an instance is also destroyed there).
class LockMonitor {
 public:
  static constexpr double checkInterval = 1.0;  // seconds

  // Reads the current state at once.
  explicit LockMonitor(std::shared_ptr<LockState> source, MainThread& main = MainThread::shared());
  ~LockMonitor();

  // The program's instance over the system's lock state, made on first use.
  static LockMonitor& shared();
  // The state as last read by the shared instance; any thread.
  static bool lockedNow();

  // Watches the source's hints and checks once a second; a second call does nothing.
  void start();
  // Reads the state and reports a change.
  void check();
  // A fresh reading of the source.
  bool screenIsLocked();
  // Called in order with the new state after each change; there is no removal.
  void addHandler(std::function<void(bool)> handler);

  bool isLocked() const { return isLocked_; }
  bool locked() const { return lockedNow_.load(); }  // this instance's lockedNow
  bool started() const { return timer_ != nullptr; }

 private:
  void schedule();

  std::shared_ptr<LockState> source_;
  MainThread& main_;
  bool isLocked_;
  std::atomic<bool> lockedNow_;
  std::vector<std::function<void(bool)>> handlers_;
  TimerRef timer_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // outlived by late hints and timers
};

}  // namespace LH
