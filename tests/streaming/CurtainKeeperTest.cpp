/*
 * Tests CurtainKeeper against fakes for the display system, screen locker, display power and idle
 * time, all driven by a hand-stepped main thread whose `advance` and `drain` run due timers, so
 * retries, grace periods and watches fire only when a test moves time on. Each test builds one
 * keeper through the fixture, calls `ensure`, `scheduleRelease`, `performAfterDisconnect` or
 * `release`, then steps time and checks brightness, live virtual displays, the dimmed-displays
 * record in settings and the log. `curtainDown` is the common check that every trace of a curtain
 * is gone.
 */
#include "streaming/CurtainKeeper.h"

#include <gtest/gtest.h>

#include "base/Settings.h"
#include "fakes/FakeDisplayPower.h"
#include "fakes/FakeDisplaySystem.h"
#include "fakes/FakeIdleTime.h"
#include "fakes/FakeScreenLocker.h"
#include "fakes/ManualMainThread.h"
#include "streaming/CurtainLog.h"

namespace LH {
namespace {

using LHTest::FakeDisplaySystem;

// Fields are initialised in declaration order, so `dir`, `main` and `settings` must stay declared
// before `system` and `screen`, whose initialisers use them.
class CurtainKeeperTest : public ::testing::Test {
 protected:
  CurtainKeeperTest()
      : settings(dir / "settings.json"),
        system(std::make_shared<FakeDisplaySystem>()),
        screen(std::make_shared<VirtualScreen>(system, settings, main)),
        locker(std::make_shared<LHTest::FakeScreenLocker>()),
        power(std::make_shared<LHTest::FakeDisplayPower>()),
        idle(std::make_shared<LHTest::FakeIdleTime>(main)) {
    // Two physical screens with distinct levels, so a restore to the wrong value or to a level
    // read while dimmed shows up as a mismatch.
    system->addScreen(1, 0.7f);
    system->addScreen(2, 0.9f);
    // A screen locker answers logind's request, unless a test says none runs.
    locker->onLock = [this] {
      if (lockTakes) locked = true;
    };
    // Built after `onLock` is set; tests that need another platform setup call `makeKeeper` again.
    keeper = makeKeeper();
  }

  std::shared_ptr<CurtainKeeper> makeKeeper() {
    // The lock-state reader counts each call in `lockReads`, which lets the action cases check how
    // often the keeper asks before and after a lock request.
    CurtainKeeper::Platform platform{locker, power, idle, [this] {
                                       ++lockReads;
                                       return locked;
                                     }};
    return std::make_shared<CurtainKeeper>(screen, platform, main, main);
  }

  struct Outcome {
    bool done = false;
    std::optional<DisplayID> id;
  };
  // The completion may run at once or only after `main` is advanced; `done` tells the two apart,
  // and the shared pointer keeps the outcome alive for a late callback.
  std::shared_ptr<Outcome> ensure(int64_t w, int64_t h) {
    auto outcome = std::make_shared<Outcome>();
    keeper->ensure(w, h, [outcome](std::optional<DisplayID> id) {
      outcome->done = true;
      outcome->id = id;
    });
    return outcome;
  }
  float brightness(DisplayID id) { return system->screen(id)->brightness; }
  // Down means no virtual display held or alive, both screens back at their starting levels and no
  // record of dimmed displays left in settings.
  bool curtainDown() {
    return !screen->hasDisplay() && system->liveVirtual.empty() && brightness(1) == 0.7f && brightness(2) == 0.9f &&
           !settings.value("dimmedDisplays");
  }

  LHTest::TempDir dir;
  LHTest::CurtainLog log;
  LHTest::ManualMainThread main;
  Settings settings;
  std::shared_ptr<FakeDisplaySystem> system;
  std::shared_ptr<VirtualScreen> screen;
  std::shared_ptr<LHTest::FakeScreenLocker> locker;
  std::shared_ptr<LHTest::FakeDisplayPower> power;
  std::shared_ptr<LHTest::FakeIdleTime> idle;
  bool locked = false;
  bool lockTakes = true;
  int lockReads = 0;
  std::shared_ptr<CurtainKeeper> keeper;
};

TEST_F(CurtainKeeperTest, EnsureMakesADisplayAndReusesItAtTheSameSize) {
  auto first = ensure(1170, 2532);
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->id, 100u);
  // Only one descriptor exists after the second call, so a same-size `ensure` reuses display 100
  // instead of creating another.
  EXPECT_EQ(keeper->size(), (PixelSize{1170, 2532}));  // as asked, not as enlarged
  EXPECT_EQ(brightness(1), 0.0f);

  auto again = ensure(1170, 2532);
  ASSERT_TRUE(again->done);
  EXPECT_EQ(again->id, 100u);
  EXPECT_EQ(system->descriptors.size(), 1u);
  EXPECT_EQ(log.count("仮想画面を使い回します"), 1u);
}

TEST_F(CurtainKeeperTest, EnsureAtAnotherSizeReplacesTheDisplay) {
  // Display ids from the fake system count up from 100, so the replacement is 101 and only it
  // stays live.
  ASSERT_EQ(ensure(1280, 720)->id, 100u);
  auto other = ensure(1600, 1000);
  EXPECT_EQ(other->id, 101u);
  EXPECT_EQ(system->liveVirtual, (std::set<DisplayID>{101}));
  EXPECT_EQ(keeper->size(), (PixelSize{1600, 1000}));
  EXPECT_EQ(log.count("仮想画面を消しました"), 1u);
  // Levels remembered by the first dimming survive the second.
  keeper->release();
  EXPECT_TRUE(curtainDown());
}

TEST_F(CurtainKeeperTest, ThreeFailedCreationsGiveNothingAfterThreeWaits) {
  system->failCreations = 3;
  auto outcome = ensure(1280, 720);
  EXPECT_FALSE(outcome->done);
  // The waits between attempts add up to 2.1 s: at 2.09 s nothing is reported, at 2.10 s the empty
  // outcome arrives after the third retry wait.
  main.advance(2.09);
  EXPECT_FALSE(outcome->done);
  main.advance(0.01);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->id, std::nullopt);
  EXPECT_EQ(keeper->size(), std::nullopt);
  EXPECT_EQ(system->descriptors.size(), 3u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "仮想画面を作れませんでした（作成に失敗）",
                             "仮想画面の作成をやり直します（1回目）",
                             "仮想画面を作れませんでした（作成に失敗）",
                             "仮想画面の作成をやり直します（2回目）",
                             "仮想画面を作れませんでした（作成に失敗）",
                             "仮想画面の作成をやり直します（3回目）",
                         }));
  // The physical screens stay visible.
  EXPECT_EQ(brightness(1), 0.7f);
}

TEST_F(CurtainKeeperTest, ACreationThatSucceedsOnTheThirdTryGivesItsDisplay) {
  // Two failures, so the third attempt, after 1.4 s of waiting, succeeds.
  system->failCreations = 2;
  auto outcome = ensure(1280, 720);
  main.advance(1.39);
  EXPECT_FALSE(outcome->done);
  main.advance(0.01);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->id, 100u);
  EXPECT_EQ(keeper->size(), (PixelSize{1280, 720}));
}

TEST_F(CurtainKeeperTest, AReleaseDuringTheRetriesEndsThem) {
  system->failCreations = 1;
  auto outcome = ensure(1280, 720);
  // A release while a retry is pending makes the callback report no display and stops further
  // attempts: only the first descriptor was ever made.
  keeper->release();
  main.advance(5);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->id, std::nullopt);
  EXPECT_EQ(system->descriptors.size(), 1u);
  EXPECT_TRUE(curtainDown());
}

TEST_F(CurtainKeeperTest, WithoutVirtualDisplaysTheDimmedMainDisplayIsTheCurtain) {
  system->canMakeVirtual = false;
  auto outcome = ensure(1280, 720);
  // Without virtual-display support the keeper answers at once and dims both screens instead.
  ASSERT_TRUE(outcome->done);  // no retries: they cannot help
  EXPECT_EQ(outcome->id, std::nullopt);
  EXPECT_EQ(brightness(1), 0.0f);
  EXPECT_EQ(brightness(2), 0.0f);
  EXPECT_EQ(log.count("この PC では仮想画面を作れません"), 1u);
  EXPECT_EQ(log.count("仮想画面の作成をやり直します（1回目）"), 0u);

  // A farewell with "lock": the screens come back before the lock.
  locker->onLock = [&] { EXPECT_TRUE(curtainDown()); };
  keeper->performAfterDisconnect(AfterDisconnect::lock);
  EXPECT_EQ(locker->calls, 1);
  EXPECT_TRUE(curtainDown());
}

TEST_F(CurtainKeeperTest, TheGracePeriodEndsInTheChosenAction) {
  ASSERT_TRUE(ensure(1280, 720)->id);
  // The logged period is shown in whole seconds, so 15.9 appears as 15 in the message; the action
  // itself waits the full 15.9 s.
  keeper->scheduleRelease(AfterDisconnect::lock, 15.9);
  EXPECT_EQ(log.count("切断されました。15秒たっても戻らなければ後始末をします"), 1u);
  main.advance(15.8);
  EXPECT_TRUE(screen->hasDisplay());
  EXPECT_EQ(locker->calls, 0);
  main.advance(0.1);
  EXPECT_EQ(locker->calls, 1);
  EXPECT_TRUE(curtainDown());
  EXPECT_FALSE(keeper->releasePending());
  // The lock success is logged only after the confirmation delay, once the keeper has read the
  // lock state again.
  main.advance(CurtainKeeper::lockConfirmDelay);
  EXPECT_EQ(log.count("切断したのでこの PC をロックしました"), 1u);
}

TEST_F(CurtainKeeperTest, AClientBackWithinTheGracePeriodKeepsItsCurtain) {
  ASSERT_EQ(ensure(1280, 720)->id, 100u);
  keeper->scheduleRelease(AfterDisconnect::screenOff, 15);
  main.advance(10);
  EXPECT_EQ(ensure(1280, 720)->id, 100u);
  EXPECT_FALSE(keeper->releasePending());
  main.advance(60);
  EXPECT_EQ(locker->calls, 0);
  EXPECT_FALSE(keeper->screensOff());
  EXPECT_TRUE(screen->hasDisplay());
  EXPECT_EQ(log.count("仮想画面を使い回します"), 1u);
}

TEST_F(CurtainKeeperTest, ANewScheduleReplacesTheOldAndReleaseForgetsIt) {
  ASSERT_TRUE(ensure(1280, 720)->id);
  keeper->scheduleRelease(AfterDisconnect::lock, 5);
  // A later schedule replaces the earlier one: after 5 s the `keep` action runs, so the curtain is
  // removed but no lock is requested.
  keeper->scheduleRelease(AfterDisconnect::keep, 5);
  main.advance(5);
  EXPECT_EQ(locker->calls, 0);
  EXPECT_TRUE(curtainDown());

  ASSERT_TRUE(ensure(1280, 720)->id);
  keeper->scheduleRelease(AfterDisconnect::lock, 5);
  keeper->release();
  main.advance(10);
  EXPECT_EQ(locker->calls, 0);
}

TEST_F(CurtainKeeperTest, AZeroGracePeriodActsOnTheNextTurn) {
  ASSERT_TRUE(ensure(1280, 720)->id);
  // Even a zero grace period is deferred to a posted task; nothing happens until `drain` runs it.
  keeper->scheduleRelease(AfterDisconnect::lock, 0);
  EXPECT_EQ(locker->calls, 0);
  main.drain();
  EXPECT_EQ(locker->calls, 1);
  EXPECT_EQ(log.count("切断されました。0秒たっても戻らなければ後始末をします"), 1u);
}

struct ActionCase {
  const char* name;
  AfterDisconnect action;
  bool locked;
  bool lockAvailable;
  bool lockTakes;  // a screen locker carries the request out
  bool dpms;
  bool brightnessWorks;
  int lockCalls;
  int sleepCalls;
  int lockReads;  // before the request, then to confirm it
  enum { lit, asleep, dark } screens;  // at the end: as they were, displays asleep, brightness 0
  std::vector<std::string> lines;  // after the curtain's own
};

TEST_F(CurtainKeeperTest, AFarewellRemovesTheCurtainThenActsAtOnce) {
  using C = ActionCase;
  // Columns follow the ActionCase field order; read the last flags and counts against `lockCalls`,
  // `sleepCalls` and `lockReads`, e.g. "already locked" reads once, finds the lock and makes no
  // lock request.
  const ActionCase cases[] = {
      {"lock", AfterDisconnect::lock, false, true, true, true, true, 1, 0, 2, C::lit,
       {"切断したのでこの PC をロックしました"}},
      {"lock nobody carries out", AfterDisconnect::lock, false, true, false, true, true, 1, 1, 2, C::asleep,
       {"ロックできなかったため、画面を眠らせました"}},
      {"lock nobody carries out, no DPMS", AfterDisconnect::lock, false, true, false, false, true, 1, 1, 2, C::dark,
       {"ロックできなかったため、明るさを 0 にして画面を消しました"}},
      {"lock nobody carries out, nothing turns off", AfterDisconnect::lock, false, true, false, false, false, 1, 1, 2,
       C::lit, {"ロックできず、画面を消すこともできませんでした"}},
      {"already locked", AfterDisconnect::lock, true, true, true, true, true, 0, 0, 1, C::lit, {}},
      {"no locking", AfterDisconnect::lock, false, false, true, true, true, 1, 1, 1, C::asleep,
       {"ロックできなかったため、画面を眠らせました"}},
      {"no locking, no DPMS", AfterDisconnect::lock, false, false, true, false, true, 1, 1, 1, C::dark,
       {"ロックできなかったため、明るさを 0 にして画面を消しました"}},
      {"screen off", AfterDisconnect::screenOff, false, true, true, true, true, 0, 0, 0, C::dark,
       {"切断したので画面を消しました（ロックはしていません）"}},
      {"screen off refused", AfterDisconnect::screenOff, false, true, true, true, false, 0, 1, 0, C::asleep,
       {"明るさを変えられないため、画面を眠らせました"}},
      {"screen off refused, no DPMS", AfterDisconnect::screenOff, false, true, true, false, false, 0, 1, 0, C::lit,
       {"明るさを変えられず、画面を眠らせることもできませんでした"}},
      {"keep", AfterDisconnect::keep, false, true, true, true, true, 0, 0, 0, C::lit, {}},
  };
  // The cases share one keeper, so each resets the fake counters, sets its own platform
  // conditions, brings a curtain up and releases it at the end.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case, so its messages start empty and the file is switched back when the
    // case ends.
    LHTest::CurtainLog caseLog;
    locker->calls = 0;
    power->calls = 0;
    power->available = c.dpms;
    system->hasBrightness = c.brightnessWorks;
    ASSERT_TRUE(ensure(1280, 720)->id);
    locked = c.locked;
    lockTakes = c.lockTakes;
    locker->available = c.lockAvailable;
    // Reads made by the earlier `ensure` are excluded by counting from this point.
    int readsBefore = lockReads;
    size_t before = caseLog.lines().size();

    locker->onLock = [&] {
      EXPECT_FALSE(screen->hasDisplay());
      if (lockTakes) locked = true;
    };
    keeper->performAfterDisconnect(c.action);
    // Advancing by the confirmation delay lets the second lock-state read and any fallback to
    // display sleep or dimming happen.
    main.advance(CurtainKeeper::lockConfirmDelay);

    EXPECT_FALSE(screen->hasDisplay());
    EXPECT_EQ(keeper->size(), std::nullopt);
    EXPECT_EQ(locker->calls, c.lockCalls);
    EXPECT_EQ(power->calls, c.sleepCalls);
    EXPECT_EQ(lockReads - readsBefore, c.lockReads);
    EXPECT_FALSE(keeper->lockPending());
    EXPECT_EQ(power->displaysAsleep(), c.screens == C::asleep);
    EXPECT_EQ(keeper->screensOff(), c.screens == C::dark);
    EXPECT_EQ(brightness(1), c.screens == C::dark ? 0.0f : 0.7f);
    EXPECT_EQ(brightness(2), c.screens == C::dark ? 0.0f : 0.9f);
    auto lines = caseLog.lines();
    // Compares only the last lines this case wrote, at most as many as it expects; cases that
    // expect none end with the display-removal line itself.
    std::vector<std::string> tail(lines.end() - std::min(lines.size() - before, c.lines.size()), lines.end());
    EXPECT_EQ(tail, c.lines);
    EXPECT_EQ(lines.back() == "仮想画面を消しました", c.lines.empty());
    keeper->release();
    // Brightness is made writable again so the release can restore both levels before the next
    // case.
    system->hasBrightness = true;
    EXPECT_TRUE(curtainDown());
  }
}

// A client back before the lock was confirmed has its session: its displays are not put to
// sleep behind it, and nothing about the lock is logged.
TEST_F(CurtainKeeperTest, AClientBackBeforeTheLockIsConfirmedStopsTheFallback) {
  // The locker ignores the request, so without the new session the fallback would put the displays
  // to sleep.
  lockTakes = false;
  ASSERT_TRUE(ensure(1280, 720)->id);
  keeper->performAfterDisconnect(AfterDisconnect::lock);
  EXPECT_EQ(locker->calls, 1);
  main.advance(CurtainKeeper::lockConfirmDelay / 2);
  EXPECT_TRUE(keeper->lockPending());
  // A new session cancels the pending confirmation, so advancing 10 s later neither sleeps the
  // displays nor logs about the lock.
  ASSERT_TRUE(ensure(1280, 720)->id);
  EXPECT_FALSE(keeper->lockPending());
  main.advance(10);
  EXPECT_EQ(power->calls, 0);
  EXPECT_FALSE(keeper->screensOff());
  EXPECT_EQ(log.count("ロックできなかったため、画面を眠らせました"), 0u);
  EXPECT_EQ(log.count("切断したのでこの PC をロックしました"), 0u);
}

struct DisplaySleepCase {
  const char* name;
  bool dpmsWasOn;  // the user's setting
  enum { input, release, newSession } wakes;
};

// A display sleep switches DPMS on when the user had it off; the user's setting comes back when
// input wakes the displays, when the curtain is released or when a new session begins (which
// wakes them). Until then the displays stay asleep.
TEST_F(CurtainKeeperTest, DisplaySleepGivesTheUserSettingBack) {
  const DisplaySleepCase cases[] = {
      {"off, woken by input", false, DisplaySleepCase::input},
      {"off, released", false, DisplaySleepCase::release},
      {"off, new session", false, DisplaySleepCase::newSession},
      {"on, woken by input", true, DisplaySleepCase::input},
      {"on, released", true, DisplaySleepCase::release},
  };
  // With brightness unavailable, screen-off uses display sleep in every case.
  system->hasBrightness = false;  // screen-off falls back to display sleep
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user's DPMS setting before the sleep, which each wake path must restore.
    power->enabled = c.dpmsWasOn;
    keeper->performAfterDisconnect(AfterDisconnect::screenOff);
    ASSERT_TRUE(power->asleep);
    EXPECT_TRUE(power->enabled);
    main.advance(5);
    EXPECT_TRUE(power->displaysAsleep());
    EXPECT_TRUE(power->enabled);
    switch (c.wakes) {
      case DisplaySleepCase::input:
        power->wake();
        main.advance(CurtainKeeper::wakeInterval);
        break;
      case DisplaySleepCase::release:
        keeper->release();
        break;
      // A new session wakes the displays itself; the following release only ends the curtain.
      case DisplaySleepCase::newSession:
        ASSERT_TRUE(ensure(1280, 720)->id);
        keeper->release();
        break;
    }
    EXPECT_EQ(power->enabled, c.dpmsWasOn);
    // Only input wakes displays whose sleep the user's own setting allows.
    EXPECT_EQ(power->displaysAsleep(), c.dpmsWasOn && c.wakes != DisplaySleepCase::input);
    // Waking once more lets the watch see input and end, leaving no timers queued.
    power->wake();
    EXPECT_EQ(main.pending(), 0u);  // the watch has ended
  }
}

TEST_F(CurtainKeeperTest, ScreenOffDarkensEveryRealDisplayAndRecordsIt) {
  ASSERT_TRUE(ensure(1280, 720)->id);
  // A screen whose level cannot be read is left lit and kept out of the record, since no level
  // could be restored for it.
  system->screen(2)->refuseRead = true;
  keeper->performAfterDisconnect(AfterDisconnect::screenOff);
  EXPECT_EQ(brightness(1), 0.0f);
  EXPECT_EQ(brightness(2), 0.9f);
  // The stored level is the float 0.7f widened to double, hence 0.699999988079071.
  EXPECT_EQ(settings.array("dimmedDisplays"), Json::parse(R"([{"id":1,"b":0.699999988079071}])"));
  EXPECT_TRUE(keeper->screensOff());

  // The next session gives the brightness back first.
  ensure(1280, 720);
  EXPECT_FALSE(keeper->screensOff());
  keeper->release();
  EXPECT_EQ(brightness(1), 0.7f);
  EXPECT_FALSE(settings.value("dimmedDisplays"));
}

struct TouchCase {
  double touchAt;               // seconds after the screen-off
  std::optional<double> backAt;  // when the brightness comes back
};

TEST_F(CurtainKeeperTest, TheTouchWatchRestoresOnInputAfterTheFirstSecondAndAHalf) {
  // Touches at 0.2 s never restore; at 1.2 or 1.4 s restore at 2.0 s; at 3.0 or 3.1 s at 3.5 s; at
  // 7.5 s at 8.0 s.
  const TouchCase cases[] = {{0.2, std::nullopt}, {1.2, 2.0}, {1.4, 2.0}, {3.0, 3.5}, {3.1, 3.5}, {7.5, 8.0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.touchAt);
    LHTest::CurtainLog caseLog;
    keeper->performAfterDisconnect(AfterDisconnect::screenOff);
    ASSERT_TRUE(keeper->screensOff());
    // The restore time is measured from the screen-off, not from the touch.
    double start = main.uptime();
    main.advance(c.touchAt);
    idle->touch();
    double checked = c.touchAt;
    // Polls in 0.05 s steps up to 12 s and stops at the first step where the screens are lit
    // again, so the uptime then is the restore time within the 0.01 s tolerance.
    for (double t = c.touchAt + 0.05; t <= 12; t += 0.05) {
      main.advance(t - checked);
      checked = t;
      if (!keeper->screensOff()) break;
    }
    if (c.backAt) {
      EXPECT_FALSE(keeper->screensOff());
      EXPECT_NEAR(main.uptime() - start, *c.backAt, 0.01);
      EXPECT_EQ(brightness(1), 0.7f);
      EXPECT_FALSE(settings.value("dimmedDisplays"));
      EXPECT_EQ(caseLog.count("この PC が触られたので、画面の明るさを戻しました"), 1u);
      EXPECT_EQ(main.pending(), 0u);  // the watch has ended
    } else {
      EXPECT_TRUE(keeper->screensOff());
      EXPECT_EQ(brightness(1), 0.0f);
      // The release restores the screens that stayed dark before the next case.
      keeper->release();
    }
  }
}

TEST_F(CurtainKeeperTest, ScreensLeftOffByACrashComeBackAtTheNextLaunch) {
  keeper->performAfterDisconnect(AfterDisconnect::screenOff);
  ASSERT_EQ(brightness(1), 0.0f);
  // Dropping the keeper without a release leaves the dimmed levels recorded in settings, where the
  // next VirtualScreen finds them.
  keeper.reset();  // gone without a release, as after a crash
  main.advance(5);

  auto relaunched = std::make_shared<VirtualScreen>(system, settings, main);
  relaunched->restoreLeftoverBrightness();
  EXPECT_EQ(brightness(1), 0.7f);
  EXPECT_EQ(brightness(2), 0.9f);
  EXPECT_FALSE(settings.value("dimmedDisplays"));
  EXPECT_EQ(log.count("前回の終了時に戻せなかった明るさを戻しました（画面 1）"), 1u);
  EXPECT_EQ(log.count("前回の終了時に戻せなかった明るさを戻しました（画面 2）"), 1u);
}

TEST_F(CurtainKeeperTest, AScreenOffThatCannotBeUndoneStaysRecorded) {
  keeper->performAfterDisconnect(AfterDisconnect::screenOff);
  // Screen 2 refuses the restore, so its entry stays recorded with its level 0.9f as a double.
  system->screen(2)->refuseWrite = true;
  keeper->release();
  EXPECT_EQ(brightness(1), 0.7f);
  EXPECT_EQ(settings.array("dimmedDisplays"), Json::parse(R"([{"id":2,"b":0.8999999761581421}])"));

  // A later curtain does not lose it either.
  system->screen(2)->refuseWrite = false;
  // With its level unreadable, a new curtain cannot re-dim screen 2 and must keep its old record
  // instead of overwriting or dropping it.
  system->screen(2)->refuseRead = true;
  ASSERT_TRUE(ensure(1280, 720)->id);
  keeper->release();
  EXPECT_EQ(settings.array("dimmedDisplays"), Json::parse(R"([{"id":2,"b":0.8999999761581421}])"));
}

TEST_F(CurtainKeeperTest, ReleaseWithNothingUpIsHarmless) {
  // Two releases in a row must write nothing to the log and leave nothing up.
  keeper->release();
  keeper->release();
  EXPECT_TRUE(curtainDown());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CurtainKeeperTest, PendingWorkDoesNotKeepAGoneKeeperAlive) {
  ASSERT_TRUE(ensure(1280, 720)->id);
  keeper->scheduleRelease(AfterDisconnect::lock, 1);
  std::weak_ptr<CurtainKeeper> weak = keeper;
  // The weak pointer expiring proves the scheduled release holds no strong reference, and the
  // later timer then finds no keeper and locks nothing.
  keeper.reset();
  EXPECT_TRUE(weak.expired());
  main.advance(2);
  EXPECT_EQ(locker->calls, 0);
}

}  // namespace
}  // namespace LH
