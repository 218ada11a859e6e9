/*
 * Tests SerialQueue, a queue that runs posted closures one at a time on its own named thread, and
 * the MainThread front end that forwards to an installed queue. The tests cover posting order and
 * the thread name, sync returning a value and running inline when called from the queue's own
 * thread, exceptions carried back through sync, timers made by after() and their cancellation,
 * what stop() runs and drops, runDetached, and installing a QueueMainThread. Where an effect lands
 * on another thread, the tests poll with LHTest::waitUntil rather than sleep for a fixed time.
 */
#include "base/SerialQueue.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/MainThread.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace std::chrono_literals;

namespace {

TEST(SerialQueue, RunsTasksInPostingOrderOnItsNamedThread) {
  SerialQueue queue("streamer");
  std::vector<int> order;
  for (int i = 0; i < 1000; ++i) queue.post([&, i] { order.push_back(i); });
  // The sync task is queued behind all 1000 posts, so once it returns they have all run and order
  // can be read here without a lock.
  std::string threadName = queue.sync([] {
    char name[16] = {};
    // A 16-byte buffer holds a thread name of up to 15 characters plus the terminating NUL;
    // "streamer" fits.
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  });
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(threadName, "streamer");
  EXPECT_FALSE(queue.isCurrent());
  // isCurrent is false on the test thread and true only inside a task the queue runs.
  EXPECT_TRUE(queue.sync([&] { return queue.isCurrent(); }));
}

TEST(SerialQueue, SyncRunsInlineOnItsOwnQueue) {
  SerialQueue queue("server");
  // Waiting for itself would deadlock; inline it returns at once, before later posts.
  std::vector<std::string> steps;
  // The post made inside this task queues behind it, so "posted" can only come after both the
  // inner sync and "after inner 7".
  queue.sync([&] {
    queue.post([&] { steps.push_back("posted"); });
    int v = queue.sync([&] {
      steps.push_back("inner");
      return 7;
    });
    steps.push_back("after inner " + std::to_string(v));
  });
  // This empty sync waits for the task posted inside the first sync before steps is read.
  queue.sync([] {});
  EXPECT_EQ(steps, (std::vector<std::string>{"inner", "after inner 7", "posted"}));
}

TEST(SerialQueue, SyncPassesExceptionsToTheCaller) {
  SerialQueue queue("q");
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  // The worker thread survives a throwing task, so a later sync still gets its value.
  EXPECT_EQ(queue.sync([] { return 3; }), 3) << "the queue goes on after a throwing task";
}

TEST(SerialQueue, TimerFires) {
  SerialQueue queue("q");
  std::atomic<bool> fired{false};
  auto timer = queue.after(10ms, [&] { fired = true; });
  EXPECT_TRUE(LHTest::waitUntil([&] { return fired.load(); }));
}

TEST(SerialQueue, TimerCancelledOnItsQueueNeverRuns) {
  SerialQueue queue("q");
  std::atomic<int> ran{0};
  std::atomic<bool> later{false};
  // Both timers are armed and cancelled inside one queue task, so even with a zero delay neither
  // can fire between after() and cancel().
  queue.sync([&] {
    auto timer = queue.after(0ms, [&] { ++ran; });
    auto other = queue.after(0ms, [&] { ++ran; });
    timer->cancel();
    other->cancel();
  });
  // A timer armed after the cancelled ones and with a longer delay proves they had their chance.
  auto check = queue.after(50ms, [&] { later = true; });
  ASSERT_TRUE(LHTest::waitUntil([&] { return later.load(); }));
  EXPECT_EQ(ran.load(), 0);
}

TEST(SerialQueue, CancelReleasesTheTaskWithoutWaitingForTheDeadline) {
  SerialQueue queue("q");
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  // After token.reset() the closure holds the only reference, so watch expires only when the
  // closure itself is destroyed.
  auto timer = queue.after(std::chrono::hours(12), [token] {});
  token.reset();
  queue.sync([] {});  // armed
  // Until cancel(), the armed timer still keeps the closure and its token alive.
  EXPECT_FALSE(watch.expired());
  timer->cancel();
  EXPECT_TRUE(LHTest::waitUntil([&] { return watch.expired(); }));
}

TEST(SerialQueue, StopRunsWhatWasPostedAndDropsTheRest) {
  auto queue = std::make_unique<SerialQueue>("q");
  std::atomic<int> ran{0};
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // The first task blocks on the gate, so the ten counting tasks are still waiting in the queue
  // when stop() is called.
  queue->post([opened] { opened.wait(); });
  for (int i = 0; i < 10; ++i) queue->post([&] { ++ran; });
  queue->stop();
  // This post comes after stop(); if it ran, ran would end at 110 instead of 10.
  queue->post([&] { ran += 100; });
  EXPECT_THROW(queue->sync([] {}), std::future_error) << "a sync on a stopped queue must not hang";
  gate.set_value();
  queue.reset();  // joins after the tasks posted before stop()
  EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueue, DetachedWorkRuns) {
  std::atomic<int> ran{0};
  // runDetached returns no handle, so the only way to see all eight tasks finish is to poll the
  // counter.
  for (int i = 0; i < 8; ++i) runDetached([&] { ++ran; });
  EXPECT_TRUE(LHTest::waitUntil([&] { return ran.load() == 8; }));
}

TEST(MainThread, QueueBackedSyncPostAndTimers) {
  auto main = std::make_shared<QueueMainThread>();
  // From here on, MainThread::shared() forwards to this queue.
  MainThread::install(main);
  EXPECT_FALSE(main->isCurrent());
  // shared() forwards to whatever is installed at the moment of the call.
  std::promise<bool> onInstalled;
  MainThread::shared().post([&] { onInstalled.set_value(main->isCurrent()); });
  EXPECT_TRUE(onInstalled.get_future().get());

  std::vector<int> order;
  // This post is queued before the sync task, so it runs first and 1 leads the order.
  main->post([&] { order.push_back(1); });
  main->sync([&] {
    order.push_back(2);
    main->sync([&] { order.push_back(3); });  // inline on the main thread
    EXPECT_TRUE(main->isCurrent());
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  std::atomic<bool> fired{false};
  auto timer = main->after(1ms, [&] { fired = main->isCurrent(); });
  EXPECT_TRUE(LHTest::waitUntil([&] { return fired.load(); }));
  // Uninstalling keeps later tests in the process from forwarding to this queue once it is gone.
  MainThread::install(nullptr);
}

}  // namespace
