// ctest-lock: logind
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/Log.h"
#include "platform/linux/dbus/LogindLockState.h"
#include "session/LockMonitor.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvOverride() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LogindLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LHTest::env("DBUS_SYSTEM_BUS_ADDRESS").empty()) GTEST_SKIP() << "no logind mock";
    Log::setFile(dir / "host.log");
    setLockedHint(false);
  }
  void TearDown() override {
    if (!LHTest::env("DBUS_SYSTEM_BUS_ADDRESS").empty()) setLockedHint(false);
  }
  static void setLockedHint(bool locked) {
    auto out = LHTest::run(std::string("gdbus call --system -d org.freedesktop.login1 -o "
                                       "/org/freedesktop/login1/session/c1 -m "
                                       "org.freedesktop.DBus.Mock.UpdateProperties org.freedesktop.login1.Session "
                                       "\"{'LockedHint': <") +
                           (locked ? "true" : "false") + ">}\"");
    ASSERT_TRUE(out) << "the logind mock did not answer";
  }
  std::string logText() {
    Log::flush();
    return LHTest::readFile(dir / "host.log");
  }

  LHTest::TempDir dir;
};

TEST_F(LogindLockTest, ReadsLockedHintAndHearsItChange) {
  LogindLockState state;
  std::atomic<int> hints{0};
  state.onHint([&] { ++hints; });
  EXPECT_FALSE(state.isLocked());
  // The watcher subscribes in the background: change the hint until it is heard.
  EXPECT_TRUE(LHTest::waitUntil(
      [&] {
        setLockedHint(true);
        return LHTest::waitUntil([&] { return hints > 0; }, std::chrono::milliseconds(500));
      },
      std::chrono::seconds(15)));
  EXPECT_TRUE(state.isLocked());
  EXPECT_EQ(count(logText(), "unavailable"), 0);
}

TEST_F(LogindLockTest, FindsTheSessionByProcessWithoutASessionId) {
  EnvOverride noId("XDG_SESSION_ID", nullptr);
  LogindLockState state;
  setLockedHint(true);
  EXPECT_TRUE(state.isLocked());
}

TEST_F(LogindLockTest, MonitorReportsEachChangeOnceWithinAboutASecond) {
  auto main = std::make_shared<QueueMainThread>();
  std::mutex lock;
  std::vector<bool> calls;
  auto callCount = [&] {
    std::lock_guard g(lock);
    return calls.size();
  };
  std::unique_ptr<LockMonitor> monitor;
  main->sync([&] {
    monitor = std::make_unique<LockMonitor>(std::make_shared<LogindLockState>(), *main);
    monitor->addHandler([&](bool l) {
      std::lock_guard g(lock);
      calls.push_back(l);
    });
    monitor->start();
  });
  setLockedHint(true);
  EXPECT_TRUE(LHTest::waitUntil([&] { return callCount() == 1; }, std::chrono::seconds(3)));
  setLockedHint(true);  // the same value again: a notification, but no change
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(callCount(), 1u);
  setLockedHint(false);
  EXPECT_TRUE(LHTest::waitUntil([&] { return callCount() == 2; }, std::chrono::seconds(3)));
  main->sync([&] { monitor.reset(); });
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  auto log = logText();
  EXPECT_EQ(count(log, "Mac がロックされました\n"), 1);
  EXPECT_EQ(count(log, "Mac のロックが解除されました\n"), 1);
}

TEST_F(LogindLockTest, WithoutLogindTheScreenIsUnlockedAndThatIsLoggedOnce) {
  std::string sessionBus = LHTest::env("DBUS_SESSION_BUS_ADDRESS");
  for (std::string address : {std::string("unix:path=") + dir.path().string() + "/none", sessionBus}) {
    if (address.empty()) continue;
    LHTest::writeFile(dir / "host.log", "");
    EnvOverride bus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    LogindLockState state;
    state.onHint([] {});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(state.isLocked()) << address;
    EXPECT_EQ(count(logText(), "ロックの状態がわからないため"), 1) << address;
  }
}

}  // namespace
