#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/MainThread.h"
#include "base/SerialQueue.h"
#include "platform/LockState.h"

namespace LH {

// Knows whether the screen is locked and tells its handlers when that changes. The source is
// read on a thread of the monitor's own, since a slow logind must never hold up the main
// thread; the answer is applied on the main thread. Everything but lockedNow and
// screenIsLocked runs on the main thread (an instance is also destroyed there; that waits for a
// reading still out).
class LockMonitor {
 public:
  static constexpr double checkInterval = 1.0;  // seconds

  // Asks for the first reading at once; until it is in, the screen counts as unlocked. That
  // first reading is the state at start and is not reported.
  explicit LockMonitor(std::shared_ptr<LockState> source, MainThread& main = MainThread::shared());
  ~LockMonitor();
  LockMonitor(const LockMonitor&) = delete;
  LockMonitor& operator=(const LockMonitor&) = delete;

  // The program's instance over the system's lock state, made on first use.
  static LockMonitor& shared();
  // The state as last read by the shared instance; any thread.
  static bool lockedNow();

  // Watches the source's hints and checks once a second; a second call does nothing.
  void start();
  // Asks for a reading; its answer reports a change. Asks made while a reading is out merge
  // into one more reading after it. A reading that gets no answer in time keeps the last state.
  void check();
  // A fresh reading where waiting is allowed: off the main thread it asks the source and waits
  // for it (the last known state when no answer comes in time). On the main thread it never
  // waits: it gives the last known state, at most a second old once the monitor runs.
  bool screenIsLocked();
  // Called in order with the new state after each change; there is no removal.
  void addHandler(std::function<void(bool)> handler);

  bool isLocked() const { return isLocked_; }
  bool locked() const { return lockedNow_.load(); }  // this instance's lockedNow
  bool started() const { return timer_ != nullptr; }
  bool reading() const { return reading_; }  // a reading is out (main thread)

 private:
  void schedule();
  void read();
  void apply(std::optional<bool> state);

  std::shared_ptr<LockState> source_;
  MainThread& main_;
  bool isLocked_ = false;
  std::atomic<bool> lockedNow_{false};
  bool known_ = false;  // the first reading is in
  bool reading_ = false;
  bool readAgain_ = false;
  std::vector<std::function<void(bool)>> handlers_;
  TimerRef timer_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // outlived by late hints, timers and answers
  std::unique_ptr<SerialQueue> reader_;
};

}  // namespace LH
