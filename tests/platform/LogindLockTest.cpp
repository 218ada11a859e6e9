// ctest-lock: logind
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/Log.h"
#include "platform/linux/dbus/LogindLockState.h"
#include "session/LockMonitor.h"
#include "support/PrivateBus.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

using LHTest::ScopedEnv;

// Counts matches of `what` in `text`, and the search resumes one character after each hit, so
// overlapping matches count too: "aaa" in "aaaa" gives 2.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test needs a system bus with the logind mock, logs to its own temporary file, and starts
// and ends with the session unlocked, so no test sees the lock state another one left behind.
class LogindLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LHTest::env("DBUS_SYSTEM_BUS_ADDRESS").empty()) GTEST_SKIP() << "no logind mock";
    // Points the log at this fixture's directory, so logText() returns only this test's lines.
    Log::setFile(dir / "host.log");
    // Every test starts from false, which the first isLocked() expectations rely on.
    setLockedHint(false);
  }
  void TearDown() override {
    // TearDown runs even after SetUp skipped, so the bus check repeats here to avoid calling gdbus
    // with no bus.
    if (!LHTest::env("DBUS_SYSTEM_BUS_ADDRESS").empty()) setLockedHint(false);
  }
  // Asks the mock, through gdbus, to change LockedHint on session c1, which also sends the change
  // notification that LogindLockState listens for.
  static void setLockedHint(bool locked) {
    auto out = LHTest::run(std::string("gdbus call --system -d org.freedesktop.login1 -o "
                                       "/org/freedesktop/login1/session/c1 -m "
                                       "org.freedesktop.DBus.Mock.UpdateProperties org.freedesktop.login1.Session "
                                       "\"{'LockedHint': <") +
                           (locked ? "true" : "false") + ">}\"");
    // ASSERT_TRUE in a void helper ends only the helper, so the calling test goes on even when the
    // mock did not answer.
    ASSERT_TRUE(out) << "the logind mock did not answer";
  }
  std::string logText() {
    // Flushes first so that lines still buffered reach the file before it is read.
    Log::flush();
    return LHTest::readFile(dir / "host.log");
  }

  LHTest::TempDir dir;
};

TEST_F(LogindLockTest, ReadsLockedHintAndHearsItChange) {
  LogindLockState state;
  std::atomic<int> hints{0};
  state.onHint([&] { ++hints; });
  // False because SetUp cleared the hint before the state was made.
  EXPECT_EQ(state.isLocked(), std::optional<bool>(false));
  // The watcher subscribes in the background: change the hint until it is heard.
  EXPECT_TRUE(LHTest::waitUntil(
      [&] {
        // A change sent before the subscription is in place is never heard, so each round sends
        // the hint again and gives it 500 ms, up to 15 s in all.
        setLockedHint(true);
        return LHTest::waitUntil([&] { return hints > 0; }, std::chrono::milliseconds(500));
      },
      std::chrono::seconds(15)));
  EXPECT_EQ(state.isLocked(), std::optional<bool>(true));
  // No "unavailable" line means the reading and the watcher both reached logind.
  EXPECT_EQ(count(logText(), "unavailable"), 0);
}

TEST_F(LogindLockTest, FindsTheSessionByProcessWithoutASessionId) {
  // With XDG_SESSION_ID unset, the state has to find session c1 from this process instead.
  ScopedEnv noId("XDG_SESSION_ID", std::nullopt);
  LogindLockState state;
  setLockedHint(true);
  EXPECT_EQ(state.isLocked(), std::optional<bool>(true));
}

TEST_F(LogindLockTest, MonitorReportsEachChangeOnceWithinAboutASecond) {
  auto main = std::make_shared<QueueMainThread>();
  std::mutex lock;
  std::vector<bool> calls;
  // Takes the mutex because the handler appends on the main thread while the test thread reads.
  auto callCount = [&] {
    std::lock_guard g(lock);
    return calls.size();
  };
  std::unique_ptr<LockMonitor> monitor;
  // The monitor is built, given its handler and started all on the main thread, before any hint is
  // sent.
  main->sync([&] {
    monitor = std::make_unique<LockMonitor>(std::make_shared<LogindLockState>(), *main);
    monitor->addHandler([&](bool l) {
      std::lock_guard g(lock);
      calls.push_back(l);
    });
    monitor->start();
  });
  setLockedHint(true);
  // The first change must reach the handler exactly once within 3 s.
  EXPECT_TRUE(LHTest::waitUntil([&] { return callCount() == 1; }, std::chrono::seconds(3)));
  setLockedHint(true);  // the same value again: a notification, but no change
  // Waits longer than the one second a change may take, so a second report of the same true value
  // would show up here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(callCount(), 1u);
  setLockedHint(false);
  EXPECT_TRUE(LHTest::waitUntil([&] { return callCount() == 2; }, std::chrono::seconds(3)));
  // The monitor is destroyed on the main thread, so no handler can run while `calls` is compared
  // below.
  main->sync([&] { monitor.reset(); });
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  auto log = logText();
  // Each of the two log lines appears once, one for each real change and none for the repeated
  // true.
  EXPECT_EQ(count(log, "この PC がロックされました\n"), 1);
  EXPECT_EQ(count(log, "この PC のロックが解除されました\n"), 1);
}

TEST_F(LogindLockTest, WithoutLogindTheScreenIsUnlockedAndThatIsLoggedOnce) {
  std::string sessionBus = LHTest::env("DBUS_SESSION_BUS_ADDRESS");
  // Two buses that have no logind: a socket path in the temporary directory that nothing listens
  // on, and the session bus, which is skipped when its address is empty.
  for (std::string address : {std::string("unix:path=") + dir.path().string() + "/none", sessionBus}) {
    if (address.empty()) continue;
    // Empties the log for each address, so the count below belongs to that round alone.
    LHTest::writeFile(dir / "host.log", "");
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
    LogindLockState state;
    state.onHint([] {});
    // All three failed reads answer false, while the line checked below must appear only once, not
    // once per read.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state.isLocked(), std::optional<bool>(false)) << address;
    EXPECT_EQ(count(logText(), "ロックの状態がわからないため"), 1) << address;
  }
}

// Every reading and its answer, with the main thread's pings in between, in the order they
// happened.
class RecordingLockState : public LockState {
 public:
  explicit RecordingLockState(std::shared_ptr<LockState> inner) : inner_(std::move(inner)) {}
  // Notes "read" before and the answer after, so whatever sits between the two in events()
  // happened while that reading was out.
  std::optional<bool> isLocked() override {
    note("read");
    auto state = inner_->isLocked();
    note(!state ? "no answer" : *state ? "locked" : "unlocked");
    return state;
  }
  // Hints go straight to the inner state and are not recorded.
  void onHint(std::function<void()> hint) override { inner_->onHint(std::move(hint)); }
  // Locks because readings and the main thread's pings note events from different threads.
  void note(const std::string& event) {
    std::lock_guard g(lock_);
    events_.push_back(event);
  }
  // Returns a copy taken under the lock, so callers can scan it while new events keep arriving.
  std::vector<std::string> events() {
    std::lock_guard g(lock_);
    return events_;
  }

 private:
  std::shared_ptr<LockState> inner_;
  std::mutex lock_;
  std::vector<std::string> events_;
};

// A logind that stops answering for longer than a reading may wait (a method of the mock that
// sleeps holds up everything else it would answer): the main thread goes on answering pings
// while the reading is out, the reading that times out leaves the screen locked, and the
// monitor follows logind again once it answers.
TEST(LogindSlowTest, ASlowLogindNeitherHoldsUpTheMainThreadNorUnlocks) {
  // Starts its own system bus and logind mock, so unlike the fixture tests it does not need
  // DBUS_SYSTEM_BUS_ADDRESS.
  LHTest::PrivateBus bus("system");
  ASSERT_TRUE(bus.ready());
  ASSERT_TRUE(bus.startMock("-t logind", "org.freedesktop.login1"));
  // Returns "ok" only when gdbus succeeded, because its output goes to /dev/null and the echo runs
  // only after a success; a failed run gives "".
  auto call = [&](const std::string& path, const std::string& method, const std::string& args) {
    return LHTest::run(bus.command("gdbus call --system -d org.freedesktop.login1 -o " + path + " -m " + method + " " +
                                   args + " >/dev/null && echo ok"))
        .value_or("");
  };
  const std::string manager = "/org/freedesktop/login1", session = "/org/freedesktop/login1/session/c1";
  ASSERT_NE(call(manager, "org.freedesktop.DBus.Mock.AddSession", "c1 seat0 0 root true"), "");
  ASSERT_NE(call(manager, "org.freedesktop.DBus.Mock.AddMethod",
                 "org.freedesktop.login1.Manager Stall d '' 'import time; time.sleep(args[0])'"),
            "");
  auto setLockedHint = [&](bool locked) {
    return call(session, "org.freedesktop.DBus.Mock.UpdateProperties",
                std::string("org.freedesktop.login1.Session \"{'LockedHint': <") + (locked ? "true" : "false") +
                    ">}\"") != "";
  };
  LHTest::TempDir dir;
  Log::setFile(dir / "host.log");
  ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  ScopedEnv sessionId("XDG_SESSION_ID", "c1");
  // Starts locked, so a reading that times out can only show up as a wrong unlock, which is what
  // the test checks for.
  ASSERT_TRUE(setLockedHint(true));

  // Starts true so that the first round posts a ping; exchange(false) keeps at most one ping
  // queued at a time.
  std::atomic<bool> pingDone{true};
  auto main = std::make_shared<QueueMainThread>();
  auto source = std::make_shared<RecordingLockState>(std::make_shared<LogindLockState>());
  std::mutex lock;
  std::vector<bool> calls;
  auto reported = [&] {
    std::lock_guard g(lock);
    return calls;
  };
  std::unique_ptr<LockMonitor> monitor;
  main->sync([&] {
    monitor = std::make_unique<LockMonitor>(source, *main);
    monitor->addHandler([&](bool l) {
      std::lock_guard g(lock);
      calls.push_back(l);
    });
    monitor->start();
  });
  // Waits until the monitor's own reading has seen the lock before logind is stalled.
  ASSERT_TRUE(LHTest::waitUntil([&] { return monitor->locked(); }, std::chrono::seconds(10)));

  // Stalled well past the reading's time-out, so at least one reading gets no answer.
  LHTest::Process stall({"gdbus", "call", "--system", "-d", "org.freedesktop.login1", "-o", manager, "-m",
                         "org.freedesktop.login1.Manager.Stall", "6"});
  auto timedOut = [&] {
    auto e = source->events();
    return std::find(e.begin(), e.end(), "no answer") != e.end();
  };
  // Pings to the main thread, one after another, until a reading has timed out.
  ASSERT_TRUE(LHTest::waitUntil(
      [&] {
        // A new ping goes out only after the last one ran, so each "ping" event shows the main
        // thread was free at that moment.
        if (pingDone.exchange(false))
          main->post([&] {
            source->note("ping");
            pingDone = true;
          });
        return timedOut();
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(monitor->locked());
  // The monitor's first reading of locked called no handler, and the timed-out reading changed
  // nothing, so nothing has been reported yet.
  EXPECT_TRUE(reported().empty());

  // Every reading that timed out had the main thread answering pings while it was out.
  auto events = source->events();
  // For each "no answer", walks back to the nearest "read" and requires a "ping" between them. For
  // example, with read, ping, no answer, start becomes 0 and the ping at index 1 is found.
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] != "no answer") continue;
    size_t start = i;
    while (start > 0 && events[start] != "read") --start;
    EXPECT_NE(std::find(events.begin() + long(start), events.begin() + long(i), "ping"), events.begin() + long(i))
        << "no ping answered while reading " << start << " was out";
  }

  // Once logind answers again the monitor follows it.
  ASSERT_TRUE(LHTest::waitUntil([&] { return !stall.running(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(setLockedHint(false));
  EXPECT_TRUE(LHTest::waitUntil([&] { return !reported().empty(); }, std::chrono::seconds(10)));
  main->sync([&] { monitor.reset(); });
  // Only the unlock is reported, since the lock was already known when the monitor started.
  EXPECT_EQ(reported(), std::vector<bool>{false});
  Log::flush();
  auto log = LHTest::readFile(dir / "host.log");
  // The time-out line appears once, and no lock line is logged because the screen was locked from
  // the start.
  EXPECT_EQ(count(log, "logind が応答しないため、ロックの状態は前のままとします"), 1) << log;
  EXPECT_EQ(count(log, "この PC のロックが解除されました\n"), 1) << log;
  EXPECT_EQ(count(log, "この PC がロックされました"), 0) << log;
}

}  // namespace
