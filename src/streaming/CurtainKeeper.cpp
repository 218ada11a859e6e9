/*
 * Keeps the privacy curtain and the after-disconnect action on the main thread. ensure() and
 * release() raise generation_, and every delayed step compares the generation it captured against
 * it, so an older creation retry or lock confirmation gives up once a newer call has taken over.
 * scheduleRelease() arms a grace timer; when it fires, performAfterDisconnect() releases the
 * curtain and then locks, darkens or keeps the screen. A lock is requested and then confirmed on
 * the background runner, and the results are posted back through weak pointers. Brightness
 * darkening and display sleep are each watched by a polling timer that undoes them once the user
 * is back.
 */
#include "streaming/CurtainKeeper.h"

#include <cmath>
#include <mutex>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/MainThread.h"
#include "platform/DisplayPower.h"
#include "platform/IdleTime.h"
#include "platform/ScreenLocker.h"

namespace LH {
namespace {

// setLockReader() may replace the reader on any thread while the background runner reads it, hence
// the mutex.
std::mutex gLockReaderMutex;
std::function<bool()> gLockReader;

bool readSharedLockState() {
  // The reader is copied under the lock and called outside it, so a slow D-Bus read never holds
  // the mutex. With no reader set, the session counts as unlocked.
  std::function<bool()> reader;
  {
    std::lock_guard guard(gLockReaderMutex);
    reader = gLockReader;
  }
  return reader ? reader() : false;
}

}  // namespace

CurtainKeeper::CurtainKeeper(std::shared_ptr<VirtualScreen> screen, Platform platform, MainThread& main,
                             Clock& clock)
    : screen_(std::move(screen)), platform_(std::move(platform)), main_(main), clock_(clock) {}

CurtainKeeper& CurtainKeeper::shared() {
  // Never destroyed: a lock request may still be waiting on D-Bus at exit.
  static auto* queue = new SerialQueue("curtain");
  // The keeper must be owned by a shared_ptr, or weak_from_this() would return an empty pointer
  // and every timer callback would do nothing.
  static std::shared_ptr<CurtainKeeper> keeper = std::make_shared<CurtainKeeper>(
      VirtualScreen::shared().shared_from_this(),
      Platform{makeScreenLocker(), makeDisplayPower(), makeIdleTime(), readSharedLockState,
               [](std::function<void()> work) { queue->post(std::move(work)); }},
      MainThread::shared(), Clock::system());
  return *keeper;
}

void CurtainKeeper::setLockReader(std::function<bool()> lockedNow) {
  std::lock_guard guard(gLockReaderMutex);
  gLockReader = std::move(lockedNow);
}

void CurtainKeeper::cancelReleaseWork() {
  if (releaseWork_) releaseWork_->cancel();
  releaseWork_.reset();
  // A lock still to be confirmed belongs to the session that ended; a new one supersedes it.
  if (lockWork_) lockWork_->cancel();
  lockWork_.reset();
}

void CurtainKeeper::runInBackground(std::function<void()> work) {
  if (platform_.background) platform_.background(std::move(work));
  else work();
}

void CurtainKeeper::ensure(int64_t width, int64_t height, EnsureDone done) {
  if (!done) done = [](std::optional<DisplayID>) {};
  // Work left from a previous disconnect is undone first: the pending release, any darkening and a
  // display sleep. Only then is the generation raised, which makes older retries drop out.
  cancelReleaseWork();
  restoreScreenOff();
  restoreDisplayPower();
  ++generation_;
  // A client that comes back at the same size, say 1920x1080, while the display still exists gets
  // it back synchronously.
  if (screen_->hasDisplay() && size_ == PixelSize{width, height}) {
    hostLog("仮想画面を使い回します");
    done(screen_->displayID());
    return;
  }
  attempt(width, height, 1, generation_, std::move(done));
}

// creationTries is 3. Try 1 runs at once, and tries 2 and 3 each follow 0.7 s after a failure.
// After the third failure the code waits 0.7 s more and then reports nothing, about 2.1 s after
// the first try.
void CurtainKeeper::attempt(int64_t width, int64_t height, int tryNumber, uint64_t generation, EnsureDone done) {
  if (generation != generation_) {
    // A newer ensure() or a release() took over while this one waited.
    done(std::nullopt);
    return;
  }
  if (std::optional<DisplayID> id = screen_->create(width, height)) {
    size_ = PixelSize{width, height};
    done(id);
    return;
  }
  if (!screen_->system().virtualDisplaysAvailable()) {
    // Trying again cannot help; the real displays are already dimmed.
    size_.reset();
    done(std::nullopt);
    return;
  }
  hostLog("仮想画面の作成をやり直します（" + std::to_string(tryNumber) + "回目）");
  std::weak_ptr<CurtainKeeper> weak = weak_from_this();
  main_.after(seconds(creationRetryDelay), [weak, width, height, tryNumber, generation, done = std::move(done)] {
    auto self = weak.lock();
    if (!self) {
      done(std::nullopt);
      return;
    }
    if (tryNumber >= creationTries) {
      // size_ is only cleared if no newer ensure() has since set it.
      if (generation == self->generation_) self->size_.reset();
      done(std::nullopt);
      return;
    }
    self->attempt(width, height, tryNumber + 1, generation, done);
  });
}

void CurtainKeeper::release() {
  cancelReleaseWork();
  // Raising the generation here also makes any lock request still waiting in the background drop
  // its result.
  ++generation_;
  restoreScreenOff();
  restoreDisplayPower();
  screen_->restore();
  if (screen_->hasDisplay()) {
    screen_->dropDisplay();
    hostLog("仮想画面を消しました");
  }
  size_.reset();
}

void CurtainKeeper::scheduleRelease(AfterDisconnect action, double grace) {
  cancelReleaseWork();
  // NaN fails every comparison, so this negated test catches it. For example, -5 becomes 0 and 900
  // is capped to 600.
  if (!(grace >= 0)) grace = 0;  // NaN and negatives too
  grace = std::min(grace, 600.0);
  std::weak_ptr<CurtainKeeper> weak = weak_from_this();
  releaseWork_ = main_.after(seconds(grace), [weak, action] {
    if (auto self = weak.lock()) {
      // The timer's own handle is cleared first. Otherwise release() inside performAfterDisconnect
      // would cancel the timer that is running it.
      self->releaseWork_.reset();
      self->performAfterDisconnect(action);
    }
  });
  hostLog("切断されました。" + std::to_string(int64_t(std::trunc(grace))) + "秒たっても戻らなければ後始末をします");
}

void CurtainKeeper::performAfterDisconnect(AfterDisconnect action) {
  release();
  switch (action) {
    case AfterDisconnect::lock:
      lockAfterDisconnect();
      return;
    case AfterDisconnect::screenOff:
      if (screenOff()) hostLog("切断したので画面を消しました（ロックはしていません）");
      else if (sleepDisplaysNow()) hostLog("明るさを変えられないため、画面を眠らせました");
      else hostLog("明るさを変えられず、画面を眠らせることもできませんでした");
      return;
    case AfterDisconnect::keep:
      return;
  }
}

void CurtainKeeper::lockAfterDisconnect() {
  // This generation is read after release() has raised it. Any later ensure() or release()
  // therefore drops the result.
  const uint64_t generation = generation_;
  std::weak_ptr<CurtainKeeper> weak = weak_from_this();
  // The background closure captures only platform pointers and the main thread. The keeper itself
  // is reached only on the main thread, through the weak pointer.
  runInBackground([weak, generation, main = &main_, readLock = platform_.lockedNow, locker = platform_.locker] {
    // Read afresh: a cached lock state may be a second old.
    if (readLock && readLock()) return;
    const bool asked = locker && locker->lockNow();
    main->post([weak, generation, asked] {
      auto self = weak.lock();
      if (!self || generation != self->generation_) return;
      if (!asked) {
        self->lockFailed();
        return;
      }
      // logind's Lock only asks the session's screen locker; with none running nothing locks.
      self->lockWork_ = self->main_.after(seconds(lockConfirmDelay), [weak, generation] {
        if (auto self = weak.lock()) self->confirmLock(generation);
      });
    });
  });
}

void CurtainKeeper::confirmLock(uint64_t generation) {
  // The handle is dropped before anything else, so lockPending() is false even when the generation
  // check below returns early.
  lockWork_.reset();
  if (generation != generation_) return;
  std::weak_ptr<CurtainKeeper> weak = weak_from_this();
  runInBackground([weak, generation, main = &main_, readLock = platform_.lockedNow] {
    const bool locked = readLock && readLock();
    main->post([weak, generation, locked] {
      auto self = weak.lock();
      if (!self || generation != self->generation_) return;
      if (locked) hostLog("切断したのでこの PC をロックしました");
      else self->lockFailed();
    });
  });
}

void CurtainKeeper::lockFailed() {
  // Display sleep where the X server has DPMS, else the brightness as the screen-off action sets
  // it; the log names only what was done.
  if (sleepDisplaysNow()) hostLog("ロックできなかったため、画面を眠らせました");
  else if (screenOff()) hostLog("ロックできなかったため、明るさを 0 にして画面を消しました");
  else hostLog("ロックできず、画面を消すこともできませんでした");
}

bool CurtainKeeper::screenOff() {
  // Any earlier darkening is restored first, so the levels remembered below are the user's and not
  // 0.
  restoreScreenOff();
  DisplaySystem& system = screen_->system();
  if (system.brightnessAvailable()) {
    for (auto& d : system.displays()) {
      if (d.vendor == virtualDisplayVendor) continue;
      std::optional<float> level = system.brightness(d.id);
      if (!level || !system.setBrightness(d.id, 0.0f)) continue;
      // A level at or below 0.01 would restore to an unusable dark screen, so 0.5 is remembered
      // instead. For example, 0.005 comes back as 0.5.
      offDisplays_.push_back({d.id, *level > 0.01f ? *level : 0.5f});
    }
  }
  // If no display could be read and set, nothing was darkened, so the caller falls back to display
  // sleep or logs the failure.
  if (offDisplays_.empty()) return false;
  writeDimmedDisplays(screen_->settings(), offDisplays_);
  scheduleTouchCheck(clock_.uptime());
  return true;
}

void CurtainKeeper::scheduleTouchCheck(double since) {
  // Only one touch timer exists at a time. `since` stays the screen-off time across every re-arm.
  if (touchTimer_) touchTimer_->cancel();
  std::weak_ptr<CurtainKeeper> weak = weak_from_this();
  touchTimer_ = main_.after(seconds(touchInterval), [weak, since] {
    if (auto self = weak.lock()) self->checkTouched(since);
  });
}

void CurtainKeeper::checkTouched(double since) {
  std::optional<double> idle = platform_.idle ? platform_.idle->secondsSinceLastInput() : std::nullopt;
  // The first 1.5 s are ignored: the ending session's own injected input is no touch.
  if (idle && *idle < touchRecent && clock_.uptime() - since > touchQuietPeriod) {
    restoreScreenOff();
    hostLog("この PC が触られたので、画面の明るさを戻しました");
    return;
  }
  scheduleTouchCheck(since);
}

void CurtainKeeper::restoreScreenOff() {
  // The touch poll stops even when nothing is dimmed, because ensure() and release() call this
  // unconditionally.
  if (touchTimer_) touchTimer_->cancel();
  touchTimer_.reset();
  if (offDisplays_.empty()) return;
  giveBrightnessBack(screen_->system(), screen_->settings(), offDisplays_);
  offDisplays_.clear();
}

bool CurtainKeeper::sleepDisplaysNow() {
  if (!platform_.power || !platform_.power->sleepDisplaysNow()) return false;
  // The wake poll starts only after a successful sleep, so platform_.power is set whenever that
  // timer fires.
  scheduleWakeCheck();
  return true;
}

void CurtainKeeper::scheduleWakeCheck() {
  if (wakeTimer_) wakeTimer_->cancel();
  std::weak_ptr<CurtainKeeper> weak = weak_from_this();
  wakeTimer_ = main_.after(seconds(wakeInterval), [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Input woke the displays: the user's own setting applies again.
    if (self->platform_.power->displaysAsleep()) self->scheduleWakeCheck();
    else self->restoreDisplayPower();
  });
}

void CurtainKeeper::restoreDisplayPower() {
  if (wakeTimer_) wakeTimer_->cancel();
  wakeTimer_.reset();
  // This runs on every ensure() and release(), whether or not a display sleep happened.
  if (platform_.power) platform_.power->restoreSetting();
}

}  // namespace LH
