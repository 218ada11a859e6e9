#include "session/LockMonitor.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/Log.h"
#include "fakes/FakeLockState.h"
#include "support/TestSupport.h"

using namespace LH;
using LHTest::FakeLockState;

namespace {

// The test's own thread is the main thread; posted tasks and timers run when the test says.
class ManualMainThread : public MainThread {
 public:
  struct PendingTimer : Timer {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };
  void post(std::function<void()> task) override { posted.push_back(std::move(task)); }
  TimerRef after(Duration delay, std::function<void()> task) override {
    auto t = std::make_shared<PendingTimer>();
    timers.emplace(now + delay, std::pair{t, std::move(task)});
    return t;
  }
  bool isCurrent() const override { return true; }

  void runPosted() {
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.pop_front();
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
  EXPECT_TRUE(monitor.isLocked());
  EXPECT_TRUE(monitor.locked());
  std::vector<bool> calls;
  monitor.addHandler([&](bool l) { calls.push_back(l); });
  monitor.check();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(logText(), "");
}

TEST_F(LockMonitorTest, AChangeIsLoggedAndHandedToEveryHandlerInOrder) {
  LockMonitor monitor(source, main);
  std::vector<std::string> calls;
  monitor.addHandler([&](bool l) { calls.push_back(std::string("first ") + (l ? "locked" : "unlocked")); });
  monitor.addHandler([&](bool l) {
    // lockedNow is already the new state when the handlers run.
    EXPECT_EQ(monitor.locked(), l);
    calls.push_back(std::string("second ") + (l ? "locked" : "unlocked"));
  });
  monitor.start();
  source->locked = true;
  main.advance(1.0);  // no notification at all: the timer finds it
  source->locked = false;
  source->sendHint();
  main.runPosted();
  EXPECT_EQ(calls, (std::vector<std::string>{"first locked", "second locked", "first unlocked", "second unlocked"}));
  auto log = logText();
  EXPECT_EQ(count(log, "Mac がロックされました\n"), 1);
  EXPECT_EQ(count(log, "Mac のロックが解除されました\n"), 1);
}

TEST_F(LockMonitorTest, AHintWithoutAChangeDoesNothingButStillRewritesLockedNow) {
  LockMonitor monitor(source, main);
  int calls = 0;
  monitor.addHandler([&](bool) { ++calls; });
  monitor.start();
  int before = source->reads;
  source->sendHint();
  main.runPosted();
  main.advance(3.0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(source->reads, before + 4);  // one for the hint, three for the seconds
  EXPECT_EQ(logText(), "");
}

TEST_F(LockMonitorTest, StartingTwiceKeepsOneTimerAndOneObserver) {
  LockMonitor monitor(source, main);
  EXPECT_FALSE(monitor.started());
  monitor.start();
  monitor.start();
  EXPECT_TRUE(monitor.started());
  EXPECT_EQ(source->hintsSet, 1);
  EXPECT_EQ(main.liveTimers(), 1u);
  int before = source->reads;
  main.advance(1.0);
  EXPECT_EQ(source->reads, before + 1);
  EXPECT_EQ(main.liveTimers(), 1u);
}

TEST_F(LockMonitorTest, NotStartedNothingUpdates) {
  LockMonitor monitor(source, main);
  source->locked = true;
  main.advance(5);
  EXPECT_FALSE(monitor.locked());
  EXPECT_TRUE(monitor.screenIsLocked());  // a fresh reading all the same
}

TEST_F(LockMonitorTest, HintsAfterTheMonitorIsGoneAreDropped) {
  auto monitor = std::make_unique<LockMonitor>(source, main);
  monitor->start();
  monitor.reset();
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
}

}  // namespace
