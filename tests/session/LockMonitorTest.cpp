#include "session/LockMonitor.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/Log.h"
#include "fakes/FakeLockState.h"
#include "support/TestSupport.h"

using namespace LH;
using LHTest::FakeLockState;

namespace {

// The test's own thread is the main thread; posted tasks and timers run when the test says.
// Readings are answered from the monitor's reader thread, so posting takes a lock.
class ManualMainThread : public MainThread {
 public:
  struct PendingTimer : Timer {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };
  void post(std::function<void()> task) override {
    std::lock_guard guard(postLock);
    posted.push_back(std::move(task));
  }
  TimerRef after(Duration delay, std::function<void()> task) override {
    auto t = std::make_shared<PendingTimer>();
    timers.emplace(now + delay, std::pair{t, std::move(task)});
    return t;
  }
  bool isCurrent() const override { return std::this_thread::get_id() == owner; }

  void runPosted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard guard(postLock);
        if (posted.empty()) return;
        task = std::move(posted.front());
        posted.pop_front();
      }
      task();
    }
  }
  void advance(double s) {
    Duration target = now + seconds(s);
    while (!timers.empty() && timers.begin()->first <= target) {
      now = timers.begin()->first;
      auto [t, task] = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      if (!t->cancelled) task();
    }
    now = target;
  }
  size_t liveTimers() const {
    size_t n = 0;
    for (auto& [when, entry] : timers) n += !entry.first->cancelled;
    return n;
  }

  Duration now{};
  std::thread::id owner = std::this_thread::get_id();
  std::mutex postLock;
  std::deque<std::function<void()>> posted;
  std::multimap<Duration, std::pair<std::shared_ptr<PendingTimer>, std::function<void()>>> timers;
};

class LockMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::setFile(dir / "host.log"); }
  std::string logText() {
    Log::flush();
    return LHTest::readFile(dir / "host.log");
  }
  // Runs the answers the reader hands back until no reading is out.
  void settle(LockMonitor& monitor) {
    ASSERT_TRUE(LHTest::waitUntil([&] {
      main.runPosted();
      return !monitor.reading();
    }));
  }
  // Advances the clock a second at a time, letting each check's reading come back.
  void seconds(LockMonitor& monitor, int n) {
    for (int i = 0; i < n; ++i) {
      main.advance(1.0);
      settle(monitor);
    }
  }

  LHTest::TempDir dir;
  std::shared_ptr<FakeLockState> source = std::make_shared<FakeLockState>();
  ManualMainThread main;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(LockMonitorTest, ReadsTheStateWhenMadeAndReportsNothingOfIt) {
  source->locked = true;
  LockMonitor monitor(source, main);
  settle(monitor);
  EXPECT_TRUE(monitor.isLocked());
  EXPECT_TRUE(monitor.locked());
  std::vector<bool> calls;
  monitor.addHandler([&](bool l) { calls.push_back(l); });
  monitor.check();
  settle(monitor);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(logText(), "");
}

TEST_F(LockMonitorTest, AChangeIsLoggedAndHandedToEveryHandlerInOrder) {
  LockMonitor monitor(source, main);
  settle(monitor);
  std::vector<std::string> calls;
  monitor.addHandler([&](bool l) { calls.push_back(std::string("first ") + (l ? "locked" : "unlocked")); });
  monitor.addHandler([&](bool l) {
    // lockedNow is already the new state when the handlers run.
    EXPECT_EQ(monitor.locked(), l);
    calls.push_back(std::string("second ") + (l ? "locked" : "unlocked"));
  });
  monitor.start();
  source->locked = true;
  seconds(monitor, 1);  // no notification at all: the timer finds it
  source->locked = false;
  source->sendHint();
  main.runPosted();
  settle(monitor);
  EXPECT_EQ(calls, (std::vector<std::string>{"first locked", "second locked", "first unlocked", "second unlocked"}));
  auto log = logText();
  EXPECT_EQ(count(log, "この PC がロックされました\n"), 1);
  EXPECT_EQ(count(log, "この PC のロックが解除されました\n"), 1);
}

TEST_F(LockMonitorTest, AHintWithoutAChangeDoesNothingButStillRewritesLockedNow) {
  LockMonitor monitor(source, main);
  settle(monitor);
  int calls = 0;
  monitor.addHandler([&](bool) { ++calls; });
  monitor.start();
  int before = source->reads;
  source->sendHint();
  main.runPosted();
  settle(monitor);
  seconds(monitor, 3);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(source->reads, before + 4);  // one for the hint, three for the seconds
  EXPECT_EQ(logText(), "");
}

TEST_F(LockMonitorTest, StartingTwiceKeepsOneTimerAndOneObserver) {
  LockMonitor monitor(source, main);
  settle(monitor);
  EXPECT_FALSE(monitor.started());
  monitor.start();
  monitor.start();
  EXPECT_TRUE(monitor.started());
  EXPECT_EQ(source->hintsSet, 1);
  EXPECT_EQ(main.liveTimers(), 1u);
  int before = source->reads;
  seconds(monitor, 1);
  EXPECT_EQ(source->reads, before + 1);
  EXPECT_EQ(main.liveTimers(), 1u);
}

TEST_F(LockMonitorTest, NotStartedNothingUpdates) {
  LockMonitor monitor(source, main);
  settle(monitor);
  source->locked = true;
  main.advance(5);
  main.runPosted();
  EXPECT_FALSE(monitor.locked());
  // A fresh reading all the same where waiting is allowed; the main thread gets the last state.
  EXPECT_TRUE(std::async(std::launch::async, [&] { return monitor.screenIsLocked(); }).get());
  EXPECT_FALSE(monitor.screenIsLocked());
}

// A source that takes its time: the main thread goes on (timers, the last state on request),
// asks made meanwhile merge into one reading, and the answer is applied when it comes.
TEST_F(LockMonitorTest, ASlowSourceNeverHoldsUpTheMainThread) {
  LockMonitor monitor(source, main);
  settle(monitor);
  std::vector<bool> calls;
  monitor.addHandler([&](bool l) { calls.push_back(l); });
  monitor.start();
  int before = source->reads;
  source->hold();
  source->locked = true;
  main.advance(1.0);
  ASSERT_TRUE(source->waitForHeldReading());
  for (int i = 0; i < 5; ++i) {
    main.advance(1.0);  // each check finds the reading out
    source->sendHint();
    main.runPosted();
    EXPECT_FALSE(monitor.screenIsLocked());
  }
  EXPECT_TRUE(monitor.reading());
  EXPECT_TRUE(calls.empty());
  source->letGo();
  settle(monitor);
  EXPECT_EQ(source->reads, before + 2);  // the one held, then one for everything asked meanwhile
  EXPECT_EQ(calls, std::vector<bool>{true});
  EXPECT_TRUE(monitor.locked());
}

// A reading that gets no answer in time is no reading: the last state stands.
TEST_F(LockMonitorTest, AReadingWithoutAnAnswerKeepsTheLastState) {
  source->locked = true;
  LockMonitor monitor(source, main);
  settle(monitor);
  std::vector<bool> calls;
  monitor.addHandler([&](bool l) { calls.push_back(l); });
  monitor.start();
  source->answers = false;
  source->locked = false;
  seconds(monitor, 3);
  EXPECT_TRUE(monitor.locked());
  EXPECT_TRUE(monitor.isLocked());
  EXPECT_TRUE(std::async(std::launch::async, [&] { return monitor.screenIsLocked(); }).get());
  EXPECT_TRUE(calls.empty());
  source->answers = true;
  seconds(monitor, 1);
  EXPECT_EQ(calls, std::vector<bool>{false});
  EXPECT_EQ(count(logText(), "この PC のロックが解除されました\n"), 1);
}

TEST_F(LockMonitorTest, HintsAfterTheMonitorIsGoneAreDropped) {
  auto monitor = std::make_unique<LockMonitor>(source, main);
  monitor->start();
  monitor.reset();
  main.runPosted();
  source->locked = true;
  source->sendHint();
  main.runPosted();
  main.advance(2);
  EXPECT_EQ(logText(), "");
}

TEST_F(LockMonitorTest, WithoutASourceTheScreenCountsAsUnlocked) {
  LockMonitor monitor(nullptr, main);
  monitor.start();
  main.advance(1);
  EXPECT_FALSE(monitor.locked());
  EXPECT_FALSE(monitor.reading());
  EXPECT_FALSE(monitor.screenIsLocked());
}

}  // namespace
