// ctest-lock: logind
#include "platform/linux/dbus/LogindLocker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "base/Settings.h"
#include "fakes/FakeDisplayPower.h"
#include "fakes/FakeDisplaySystem.h"
#include "fakes/ManualMainThread.h"
#include "streaming/CurtainKeeper.h"
#include "streaming/CurtainLog.h"
#include "support/TestSupport.h"

namespace LH {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

  EXPECT_EQ(power->calls, 1);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("システムバスにつながらないため、ロックできません（", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "ロックできなかったため、画面を消しました");
}

}  // namespace
}  // namespace LH
