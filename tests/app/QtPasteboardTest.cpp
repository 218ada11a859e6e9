// ctest-lock: xserver
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include <atomic>
#include <future>
#include <thread>

#include "app/QtMainThread.h"
#include "app/QtPasteboard.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

// Fixture that shares one QGuiApplication across the suite. The application is created only when
// DISPLAY is set; otherwise `app` stays null and SetUp skips every test.
class QtBackends : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without an X display there is no clipboard to test against, so no application is made.
    if (LHTest::env("DISPLAY").empty()) return;
    // Forces the xcb platform so that the Qt clipboard is the X selection that xclip reads and
    // writes.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // These are static because Qt keeps argc and argv by reference for the application's whole
    // lifetime.
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    // Never deleted: it lives until the process ends and serves every test in the suite.
    app = new QGuiApplication(argc, argv);
  }
  void SetUp() override {
    if (!app) GTEST_SKIP() << "needs an X display";
  }
  // Runs Qt's loop until the other side is done, so it can answer selection requests.
  template <class T>
  T pump(std::future<T>& f) {
    // Polls in 5 ms slices and processes Qt events between them. Without this, the selection
    // request from the other client would never be answered and the future would never become
    // ready.
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return f.get();
  }
  static inline QGuiApplication* app = nullptr;
};

TEST_F(QtBackends, TextSetHereIsReadByOtherClients) {
  QtPasteboard board;
  board.setText("ペーストボード");
  // xclip runs on another thread because it blocks until this process's event loop answers its
  // selection request.
  auto read = std::async(std::launch::async, [] { return LHTest::run("xclip -o -selection clipboard"); });
  auto out = pump(read);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ペーストボード");
}

TEST_F(QtBackends, TextSetElsewhereArrivesAndMovesTheCount) {
  QtPasteboard board;
  int64_t before = board.changeCount();
  auto write = std::async(std::launch::async, [] {
    // The backgrounded xclip keeps owning the clipboard. The 0.5 s sleep gives it time to take
    // ownership before the shell prints and returns.
    return LHTest::run("printf 'from xclip' | xclip -i -selection clipboard -quiet >/dev/null 2>&1 & "
                       "sleep 0.5; echo started");
  });
  pump(write);
  // Both the count and the text must change. processEvents lets Qt notice the new owner.
  bool changed = LHTest::waitUntil([&] {
    QCoreApplication::processEvents();
    return board.changeCount() != before && board.text() == std::optional<std::string>("from xclip");
  });
  EXPECT_TRUE(changed);
  // Ends the backgrounded xclip so it no longer owns the clipboard after the test.
  LHTest::run("pkill -f 'xclip -i -selection clipboard -quiet'");
}

TEST_F(QtBackends, MainThreadRunsPostsInOrderAndHonoursCancel) {
  QtMainThread main;
  // The QtMainThread was constructed on this thread, so this thread counts as current.
  EXPECT_TRUE(main.isCurrent());
  std::vector<int> order;
  std::atomic<bool> cancelledRan{false};
  std::thread other([&] {
    EXPECT_FALSE(main.isCurrent());
    main.post([&] { order.push_back(1); });
    main.post([&] { order.push_back(2); });
    // Cancelled long before its 0.05 s delay; cancelledRan shows whether it still fired.
    auto t = main.after(seconds(0.05), [&] { cancelledRan = true; });
    t->cancel();
    // Its 0.08 s delay puts it after both posts, so the expected order is 1, 2, 3.
    main.after(seconds(0.08), [&] { order.push_back(3); });
  });
  // Joining first means every post and timer is queued before this thread processes any of them.
  other.join();
  EXPECT_TRUE(LHTest::waitUntil([&] {
    QCoreApplication::processEvents();
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(cancelledRan);
}

}  // namespace
