#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/SerialQueue.h"
#include "streaming/VirtualScreen.h"
#include "wire/Messages.h"

namespace LH {

class Clock;
class DisplayPower;
class IdleTime;
class MainThread;
class ScreenLocker;

// Decides when the privacy curtain exists: a virtual display for each session (reused when a
// client comes back at the same size), removed again, and the action the client chose for the
// machine when its session ends. Main thread only; what waits on D-Bus (reading the lock state,
// asking for the lock) runs on the platform's background runner.
class CurtainKeeper : public std::enable_shared_from_this<CurtainKeeper> {
 public:
  struct Platform {
    std::shared_ptr<ScreenLocker> locker;
    std::shared_ptr<DisplayPower> power;
    std::shared_ptr<IdleTime> idle;
    // Reads the lock state afresh (a cached value can be a second old); may block, so it is only
    // called through `background`.
    std::function<bool()> lockedNow;
    // Runs blocking work away from the main thread; unset, the work runs at once where it is
    // asked for (tests).
    std::function<void(std::function<void()>)> background;
  };

  CurtainKeeper(std::shared_ptr<VirtualScreen> screen, Platform platform, MainThread& main, Clock& clock);
  static CurtainKeeper& shared();
  // The shared keeper's source of the lock state; until set, the session counts as unlocked.
  static void setLockReader(std::function<bool()> lockedNow);

  using EnsureDone = std::function<void(std::optional<DisplayID>)>;
  // Gives a virtual display of the size asked for, or nothing (the caller uses the main display).
  // Asynchronous: the waits between tries let other main-thread work run.
  void ensure(int64_t width, int64_t height, EnsureDone done);
  // Removes the curtain and any screen-off darkening and forgets a pending action.
  void release();
  // After a session ended without a farewell: the action runs when the grace period has passed
  // unless a new ensure() or release() comes first.
  void scheduleRelease(AfterDisconnect action, double grace);
  // The lock is asked for and then confirmed through the lock state lockConfirmDelay later:
  // still unlocked (no locker answered the request), the displays are put to sleep instead, or
  // where they cannot sleep, turned off by brightness.
  void performAfterDisconnect(AfterDisconnect action);

  bool screenOff();
  void checkTouched(double since);
  void restoreScreenOff();
  // False when the displays cannot be put to sleep here.
  bool sleepDisplaysNow();
  // Gives back the display power setting that a display sleep changed.
  void restoreDisplayPower();

  std::optional<PixelSize> size() const { return size_; }
  bool releasePending() const { return releaseWork_ != nullptr; }
  bool screensOff() const { return !offDisplays_.empty(); }
  bool lockPending() const { return lockWork_ != nullptr; }
  const std::vector<DimmedDisplay>& offDisplays() const { return offDisplays_; }
  VirtualScreen& screen() { return *screen_; }

  static constexpr int creationTries = 3;
  static constexpr double creationRetryDelay = 0.7;
  static constexpr double touchInterval = 0.5;
  static constexpr double touchRecent = 1.0;      // input this recent counts as a touch
  static constexpr double touchQuietPeriod = 1.5;  // after screen-off, touches are not yet noticed
  static constexpr double lockConfirmDelay = 2.0;  // a screen locker takes a moment to lock
  static constexpr double wakeInterval = 0.5;      // how often sleeping displays are looked at

 private:
  void attempt(int64_t width, int64_t height, int tryNumber, uint64_t generation, EnsureDone done);
  void cancelReleaseWork();
  void scheduleTouchCheck(double since);
  void lockAfterDisconnect();
  void confirmLock(uint64_t generation);
  void lockFailed();
  void scheduleWakeCheck();
  void runInBackground(std::function<void()> work);

  std::shared_ptr<VirtualScreen> screen_;
  Platform platform_;
  MainThread& main_;
  Clock& clock_;
  std::optional<PixelSize> size_;
  TimerRef releaseWork_;
  // Raised by every ensure() and release(): an older ensure() still retrying gives up.
  uint64_t generation_ = 0;
  std::vector<DimmedDisplay> offDisplays_;
  TimerRef touchTimer_;
  TimerRef lockWork_;  // the wait before the lock is confirmed
  TimerRef wakeTimer_;  // watches displays put to sleep until they wake
};

}  // namespace LH
