// Opening the main window (the panel's "ウインドウを開く") brings it back from the iconic state,
// raised and active, as a window manager (openbox on an X server of the test's own) sees it.
#include <stdlib.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "support/PrivateX.h"
#include "views/MainWindowFixture.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

std::string output(const std::string& command) { return run(command).value_or(""); }

class MinimisedWindowTest : public MainWindowFixture {
 protected:
  static void SetUpTestSuite() {
    // A real X server, not the offscreen platform the other view tests use; one of its own, so the
    // window manager leaves nothing behind on the server the other tests share.
    if (env("DISPLAY").empty()) return;
    server = new PrivateX();
    if (server->display().empty()) return;
    setenv("DISPLAY", server->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  static void TearDownTestSuite() {
    if (server) server->stop();
  }
  static inline PrivateX* server = nullptr;
  void SetUp() override {
    if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
    if (system("command -v openbox >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs openbox (scripts/install-deps)";
    MainWindowFixture::SetUp();
    settings().set("designStyle", "normal");
    wm = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"});
    ASSERT_TRUE(waitUntil([] { return output("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
                          10s, 50ms));
  }
  void TearDown() override {
    MainWindowFixture::TearDown();
    if (wm) wm->stop();
  }

  std::string id() { return std::to_string(window->winId()); }
  // ICCCM WM_STATE of the window: "Normal" or "Iconic" (empty before the manager took it).
  std::string wmState() {
    std::string text = output("xprop -id " + id() + " WM_STATE 2>/dev/null");
    if (text.find("Iconic") != std::string::npos) return "Iconic";
    if (text.find("Normal") != std::string::npos) return "Normal";
    return "";
  }
  bool viewable() { return output("xwininfo -id " + id() + " 2>/dev/null").find("IsViewable") != std::string::npos; }
  bool active() {
    std::string text = output("xprop -root _NET_ACTIVE_WINDOW");
    auto at = text.find("0x");
    return at != std::string::npos && std::stoul(text.substr(at), nullptr, 16) == window->winId();
  }

  std::unique_ptr<Process> wm;
};

TEST_F(MinimisedWindowTest, OpeningTheWindowDeiconifiesRaisesAndActivatesIt) {
  open();
  // Mapped for the manager and for Qt alike (Qt asks to iconify only a window it knows is mapped).
  ASSERT_TRUE(pumpUntil([&] { return wmState() == "Normal" && viewable() && window->windowHandle()->isExposed(); }))
      << wmState();

  window->showMinimized();
  ASSERT_TRUE(pumpUntil([&] { return wmState() == "Iconic" && !viewable(); })) << wmState();

  window->open();
  EXPECT_TRUE(pumpUntil([&] { return wmState() == "Normal" && viewable(); })) << wmState();
  EXPECT_TRUE(pumpUntil([&] { return active(); })) << output("xprop -root _NET_ACTIVE_WINDOW");
  EXPECT_FALSE(window->isMinimized());
  EXPECT_TRUE(window->isActiveWindow());
  EXPECT_TRUE(window->view());
}

}  // namespace
