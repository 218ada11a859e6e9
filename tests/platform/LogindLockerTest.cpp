// ctest-lock: logind
#include "platform/linux/dbus/LogindLocker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/Settings.h"
#include "fakes/FakeDisplayPower.h"
#include "fakes/FakeDisplaySystem.h"
#include "fakes/ManualMainThread.h"
#include "platform/linux/dbus/LogindLockState.h"
#include "session/LockMonitor.h"
#include "streaming/CurtainKeeper.h"
#include "streaming/CurtainLog.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

namespace LH {
namespace {

using LHTest::ScopedEnv;

// Session.Lock calls the logind mock has recorded on session c1.
int recordedLocks() {
  auto out = LHTest::run(
      "gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1/session/c1 "
      "-m org.freedesktop.DBus.Mock.GetMethodCalls Lock");
  if (!out) return -1;
  int n = 0;
  // Each call prints as "(time, [])": Lock has no arguments.
  for (size_t at = out->find("[])"); at != std::string::npos; at = out->find("[])", at + 1)) ++n;
  return n;
}

TEST(LogindLockerTest, TheSessionLockCallArrives) {
  if (LHTest::env("DBUS_SYSTEM_BUS_ADDRESS").empty()) GTEST_SKIP() << "no private system bus (scripts/with-peers)";
  // Named by XDG_SESSION_ID; else the session of this process. (The mock aborts on GetSession of
  // an unknown id, so that case is not asked of it.)
  const std::optional<std::string> sessionIds[] = {"c1", std::nullopt, ""};
  for (auto& id : sessionIds) {
    SCOPED_TRACE(id.value_or("(unset)"));
    ScopedEnv session("XDG_SESSION_ID", id);
    int before = recordedLocks();
    ASSERT_GE(before, 0);
    EXPECT_TRUE(LogindLocker().lockNow());
    EXPECT_EQ(recordedLocks(), before + 1);
  }
}

TEST(LogindLockerTest, WithoutLogindTheActionFallsBackToDisplaySleep) {
  LHTest::TempDir dir;
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  LHTest::CurtainLog log;
  LHTest::ManualMainThread main;
  Settings settings(dir / "settings.json");
  auto system = std::make_shared<LHTest::FakeDisplaySystem>();
  auto power = std::make_shared<LHTest::FakeDisplayPower>();
  auto screen = std::make_shared<VirtualScreen>(system, settings, main);
  auto keeper = std::make_shared<CurtainKeeper>(
      screen, CurtainKeeper::Platform{std::make_shared<LogindLocker>(), power, nullptr, [] { return false; }}, main,
      main);

  keeper->performAfterDisconnect(AfterDisconnect::lock);
  main.drain();

  EXPECT_EQ(power->calls, 1);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("システムバスにつながらないため、ロックできません（", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "ロックできなかったため、画面を眠らせました");
}

struct ConfirmCase {
  const char* name;
  const char* lockCode;  // what the session's Lock does; empty: only the signal, as logind does
  const char* line;
  int sleeps;
};

// logind's Session.Lock only asks a screen locker to lock: with none running the session stays
// unlocked, and the after-disconnect lock must notice that through LockedHint and put the
// displays to sleep. Real locker, lock state and monitor against a logind mock of its own.
TEST(LogindLockerTest, TheLockIsConfirmedThroughLockedHint) {
  const ConfirmCase cases[] = {
      {"no screen locker", "", "ロックできなかったため、画面を眠らせました", 1},
      {"a screen locker locks",
       "self.EmitSignal('', 'Lock', '', []); self.UpdateProperties('', {'LockedHint': dbus.Boolean(True)})",
       "切断したのでこの PC をロックしました", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LHTest::PrivateBus bus("system");
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.startMock("-t logind", "org.freedesktop.login1"));
    auto mock = [&](const std::string& path, const std::string& args) {
      return LHTest::run(bus.command("gdbus call --system -d org.freedesktop.login1 -o " + path +
                                     " -m org.freedesktop.DBus.Mock." + args + " >/dev/null && echo ok"))
          .has_value();
    };
    const std::string session = "/org/freedesktop/login1/session/c1";
    ASSERT_TRUE(mock("/org/freedesktop/login1", "AddSession c1 seat0 0 root true"));
    if (*c.lockCode) ASSERT_TRUE(mock(session, std::string("AddMethod '' Lock '' '' \"") + c.lockCode + "\""));
    ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    ScopedEnv sessionId("XDG_SESSION_ID", "c1");

    LHTest::TempDir dir;
    LHTest::CurtainLog log;
    auto main = std::make_shared<QueueMainThread>();
    SerialQueue background("curtain");
    Settings settings(dir / "settings.json");
    auto power = std::make_shared<LHTest::FakeDisplayPower>();
    std::unique_ptr<LockMonitor> monitor;
    std::shared_ptr<CurtainKeeper> keeper;
    main->sync([&] {
      monitor = std::make_unique<LockMonitor>(std::make_shared<LogindLockState>(), *main);
      monitor->start();
      auto screen = std::make_shared<VirtualScreen>(std::make_shared<LHTest::FakeDisplaySystem>(), settings, *main);
      keeper = std::make_shared<CurtainKeeper>(
          screen,
          CurtainKeeper::Platform{std::make_shared<LogindLocker>(), power, nullptr,
                                  [&] { return monitor->screenIsLocked(); },
                                  [&](std::function<void()> work) { background.post(std::move(work)); }},
          *main, Clock::system());
      keeper->performAfterDisconnect(AfterDisconnect::lock);
    });
    EXPECT_TRUE(LHTest::waitUntil([&] { return log.count(c.line) == 1; }, std::chrono::seconds(20))) << c.line;
    background.stop();
    main->sync([&] {
      keeper.reset();
      monitor.reset();
    });
    int sleeps = 0;
    main->sync([&] { sleeps = power->calls; });
    EXPECT_EQ(sleeps, c.sleeps);
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ロックできなかったため、画面を眠らせました") +
                  std::count(lines.begin(), lines.end(), "切断したのでこの PC をロックしました"),
              1);
  }
}

}  // namespace
}  // namespace LH
