// The power manager over the real Linux backends, with dbusmock's logind and UPower on a private
// system bus and a dbusmock screen saver on a private session bus.
#include "app/PowerManager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/Log.h"
#include "platform/linux/dbus/LinuxPowerAssertions.h"
#include "platform/linux/dbus/UPowerPowerSource.h"
#include "support/PowerMocks.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// Each test sets its bus addresses, builds the manager on a QueueMainThread and then reaches it
// only through main.queue().sync, so every call to the manager runs on that thread. changes is
// atomic because onChange runs there while the test thread reads it.
class PowerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setFile(home.path() / "host.log"); }
  void TearDown() override {
    // The manager lives and dies on its main thread.
    main.queue().sync([this] { power.reset(); });
  }

  // The buses of `mocks` (or none) for this process; no X display, so nothing falls back to the
  // shared X server.
  void useBuses(const std::string& system, const std::string& session) {
    // Tests call this before startManager, so the backends are built while these addresses are in
    // the environment.
    systemBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", system);
    sessionBus.emplace("DBUS_SESSION_BUS_ADDRESS", session);
  }
  void startManager() {
    main.queue().sync([this] {
      // The temp directory is the supply tree the power source reads;
      // WithoutUPowerTheSuppliesAreWatched fills it when UPower is absent.
      power = std::make_unique<PowerManager>(std::make_shared<UPowerPowerSource>(sysfs.path()),
                                             std::make_shared<LinuxPowerAssertions>(), settings, main);
      // Set before start so the refresh inside start is counted; the tests expect changes to be 1
      // right after it.
      power->onChange = [this] { ++changes; };
      power->start();
    });
  }
  template <class F>
  auto onMain(F f) {
    // sync hands back the lambda's result, so a test can read manager state on the main thread in
    // one call.
    return main.queue().sync(f);
  }
  size_t logCount(const std::string& text) {
    // Flushed first so lines still buffered are in the file before it is searched.
    Log::flush();
    std::string log = readFile(home.path() / "host.log");
    size_t n = 0;
    // Searching again from one past each hit counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  TempHome home;
  TempDir sysfs;
  // Declared after home because members are built in declaration order and this file lives in
  // home's directory.
  Settings settings{home.path() / "power-settings.json"};
  ScopedEnv noDisplay{"DISPLAY", std::nullopt};
  std::optional<ScopedEnv> systemBus, sessionBus;
  QueueMainThread main;
  std::unique_ptr<PowerManager> power;
  std::atomic<int> changes{0};
};

TEST_F(PowerManagerTest, TheSleepInhibitorFollowsUPowerAndTheSetting) {
  PowerMocks mocks(/*onBattery=*/true);
  ASSERT_TRUE(mocks.ready());
  useBuses(mocks.system.address(), mocks.session.address());
  startManager();
  EXPECT_FALSE(onMain([&] { return power->onAC(); }));
  EXPECT_EQ(changes, 1) << "the first refresh calls onChange";
  EXPECT_FALSE(mocks.sleepInhibited()) << mocks.inhibitors();

  // Plugged in: UPower's PropertiesChanged is the notice.
  mocks.setOnBattery(false);
  // UPower's change reaches the manager asynchronously, so the mock's inhibitor list is polled
  // every 50ms for up to 10s.
  EXPECT_TRUE(waitUntil([&] { return mocks.sleepInhibited(); }, 10s, 50ms)) << mocks.inhibitors();
  EXPECT_TRUE(onMain([&] { return power->onAC(); }));
  EXPECT_GE(changes, 2);

  mocks.setOnBattery(true);
  EXPECT_TRUE(waitUntil([&] { return !mocks.sleepInhibited(); }, 10s, 50ms)) << mocks.inhibitors();
  EXPECT_FALSE(onMain([&] { return power->onAC(); }));

  // On mains, the settings switch writes and refreshes: the inhibitor goes at once.
  mocks.setOnBattery(false);
  ASSERT_TRUE(waitUntil([&] { return mocks.sleepInhibited(); }, 10s, 50ms));
  settings.set("keepAwakeOnAC", false);
  int before = changes;
  // Writing the setting alone changes nothing; refresh applies it, drops the assertion to 0 and
  // calls onChange exactly once.
  onMain([&] { power->refresh(); });
  EXPECT_EQ(onMain([&] { return power->systemAssertion(); }), 0u);
  EXPECT_EQ(changes, before + 1);
  EXPECT_TRUE(waitUntil([&] { return !mocks.sleepInhibited(); }, 5s, 20ms)) << mocks.inhibitors();

  settings.set("keepAwakeOnAC", "no");  // not a boolean: the default, on
  onMain([&] { power->refresh(); });
  EXPECT_TRUE(waitUntil([&] { return mocks.sleepInhibited(); }, 5s, 20ms)) << mocks.inhibitors();
}

TEST_F(PowerManagerTest, ASessionHoldsOneScreenSaverInhibitor) {
  PowerMocks mocks(/*onBattery=*/false);
  ASSERT_TRUE(mocks.ready());
  useBuses(mocks.system.address(), mocks.session.address());
  startManager();

  // Two sessions' starts without an end between them.
  onMain([&] { power->keepDisplayAwake(); });
  onMain([&] { power->keepDisplayAwake(); });
  // The second start reuses the held inhibitor, yet user activity is still simulated once per
  // call, hence 2.
  EXPECT_EQ(mocks.screenSaverCount("Inhibit"), 1) << mocks.screenSaverCalls("Inhibit");
  EXPECT_NE(mocks.screenSaverCalls("Inhibit").find("<'Lumenhaven'>, <'Lumenhaven 接続中'>"), std::string::npos)
      << mocks.screenSaverCalls("Inhibit");
  EXPECT_EQ(mocks.screenSaverCount("SimulateUserActivity"), 2);
  EXPECT_EQ(mocks.screenSaverCount("UnInhibit"), 0);

  onMain([&] { power->releaseDisplayAssertion(); });
  EXPECT_EQ(mocks.screenSaverCount("UnInhibit"), 1);
  EXPECT_NE(mocks.screenSaverCalls("UnInhibit").find("uint32 7"), std::string::npos) << "the cookie it was given";
  onMain([&] { power->releaseDisplayAssertion(); });
  EXPECT_EQ(mocks.screenSaverCount("UnInhibit"), 1) << "nothing held, nothing released";

  // The next session takes it again.
  onMain([&] { power->keepDisplayAwake(); });
  EXPECT_EQ(mocks.screenSaverCount("Inhibit"), 2);
}

TEST_F(PowerManagerTest, WithoutUPowerTheSuppliesAreWatched) {
  // No UPower on the system bus and no screen saver on the session bus, so power state must come
  // from the supply files.
  PowerMocks mocks(/*onBattery=*/std::nullopt, /*screenSaver=*/false);
  ASSERT_TRUE(mocks.ready());
  useBuses(mocks.system.address(), mocks.session.address());
  // A battery plus a mains supply reading offline make onAC false at start.
  std::filesystem::create_directories(sysfs / "BAT0");
  writeFile(sysfs / "BAT0" / "type", "Battery\n");
  std::filesystem::create_directories(sysfs / "AC");
  writeFile(sysfs / "AC" / "type", "Mains\n");
  writeFile(sysfs / "AC" / "online", "0\n");
  startManager();
  EXPECT_FALSE(onMain([&] { return power->onAC(); }));
  EXPECT_FALSE(mocks.sleepInhibited());

  // Only the file changes here, so the manager must notice it by watching; the wait is longer than
  // for UPower's signal.
  writeFile(sysfs / "AC" / "online", "1\n");
  EXPECT_TRUE(waitUntil([&] { return mocks.sleepInhibited(); }, 20s, 100ms)) << mocks.inhibitors();
  EXPECT_TRUE(onMain([&] { return power->onAC(); }));
  EXPECT_GE(changes, 2);
  EXPECT_EQ(logCount("UPower が答えないため"), 1u);
}

TEST_F(PowerManagerTest, WithoutAnyBusStateAndCallbackStillWork) {
  // Both addresses name sockets that never exist inside the temp directory, so no bus connects.
  useBuses("unix:path=" + (sysfs / "no-system-bus").string(), "unix:path=" + (sysfs / "no-session-bus").string());
  startManager();
  EXPECT_TRUE(onMain([&] { return power->onAC(); })) << "no supply: mains";
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(onMain([&] { return power->systemAssertion(); }), 0u);
  for (int session = 0; session < 2; ++session) {
    onMain([&] { power->keepDisplayAwake(); });
    EXPECT_EQ(onMain([&] { return power->displayAssertion(); }), 0u);
    onMain([&] { power->releaseDisplayAssertion(); });
    onMain([&] { power->refresh(); });
  }
  // 1 from start plus one per loop refresh gives 3; keepDisplayAwake and releaseDisplayAssertion
  // add none.
  EXPECT_EQ(changes, 3);
  // Each missing service is said once, however often it is tried.
  EXPECT_EQ(logCount("UPower が答えないため"), 1u);
  EXPECT_EQ(logCount("スリープを止められません"), 1u);
  EXPECT_EQ(logCount("画面の消灯を止められません"), 1u);
  EXPECT_EQ(logCount("操作があったことを画面に伝えられません"), 1u);
}

}  // namespace
