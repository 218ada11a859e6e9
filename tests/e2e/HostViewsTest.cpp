// ctest-lock: xserver
// The real host's tray icon and pictures, seen from the outside: under a system tray (trayer on
// the test X server) a click on its icon opens the panel in either style, and the developer
// switch "snapshot" writes the pictures of the main window and the panel. On small screens of
// their own (a window manager and a bottom panel), the window the host opens at launch fits the
// work area.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QSystemTrayIcon>

#include "support/HostProcess.h"
#include "support/PrivateX.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// Runs this process's own Qt event loop for up to 20 ms before each check, so the test's
// QApplication keeps taking X events (the tray manager's arrival, fresh screen contents) while
// waitUntil polls every 50 ms. The result is whether done() held before the timeout.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      timeout, 50ms);
}

// Grabs the rectangle from the root window (id 0) of the primary screen, in the X server's pixels,
// so that pictures taken before and after can be compared pixel by pixel.
QImage screenArea(const QRect& area) {
  return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

class HostViewsTest : public ::testing::Test {
 protected:
  // Makes one QApplication for the whole suite, and only when DISPLAY is set. argc and argv are
  // static because QApplication keeps referring to them for its whole life. Without a display, app
  // stays null and SetUp skips every test.
  static void SetUpTestSuite() {
    if (env("DISPLAY").empty()) return;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "host-views-test";
    static char* argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
  }
  void SetUp() override {
    if (!app) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
  }
  static inline QApplication* app = nullptr;
};

// Each style gets a fresh directory and host. window.png is read without waiting, so it must
// already be written by the time menu.png exists.
TEST_F(HostViewsTest, SnapshotWritesThePanelInItsStyle) {
  for (const char* style : {"normal", "rich"}) {
    TempDir shots;
    HostProcess host(Json{{"snapshot", shots.path().string()}, {"designStyle", style}}, {"QT_QPA_PLATFORM=xcb"});
    auto error = host.start();
    ASSERT_FALSE(error) << *error;
    auto menu = shots / "menu.png";
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(menu); }, 30s, 100ms)) << host.output();
    QImage picture(menu.c_str(), "PNG");
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), 600);
    // The sample sits 4 px in from the bottom-right corner, clear of any rounded or blended edge.
    // Lightness under 60 counts as dark, which is expected in the rich style only.
    QColor corner = picture.pixelColor(picture.width() - 4, picture.height() - 4);
    EXPECT_EQ(corner.lightness() < 60, std::string(style) == "rich") << style << " " << corner.name().toStdString();
    // The main window, opened at launch: 560 wide, and dark in the rich style.
    QImage window((shots / "window.png").c_str(), "PNG");
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(window.width(), 560);
    EXPECT_GE(window.height(), 560);
    QColor edge = window.pixelColor(4, window.height() - 4);
    EXPECT_EQ(edge.lightness() < 60, std::string(style) == "rich") << style << " " << edge.name().toStdString();
    EXPECT_EQ(host.stop(), 0);
  }
}

TEST_F(HostViewsTest, TrayIconOpensThePanelInEitherStyle) {
  // The rectangle's right edge is x = 1160 + 120 = 1280, so it matches the right-aligned trayer
  // only on a screen 1280 pixels wide.
  const QRect tray(1160, 0, 120, 32);  // where trayer stands
  // tray.bottom() is 31, one less than top plus height, so the area runs from (980, 32) to (1279,
  // 231), just under the tray.
  const QRect below(tray.left() - 180, tray.bottom() + 1, 300, 200);
  for (const char* style : {"normal", "rich"}) {
    Process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                    "--heighttype", "pixel", "--height", "32", "--expand", "false", "--transparent", "false",
                    "--SetDockType", "true"});
    ASSERT_TRUE(pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));
    QImage emptyTray;
    // Waits until the tray's middle pixel is light, which means trayer has painted its opaque
    // background. That picture is kept as the empty tray, taken before the host starts, so the
    // icon can be found later as the pixels that differ.
    ASSERT_TRUE(pumpUntil([&] { return (emptyTray = screenArea(tray)).pixelColor(60, 16).lightness() > 100; }, 10s));
    // The area under the tray before any panel shows, kept so that closing can be checked by exact
    // equality.
    QImage screenBefore = screenArea(below);

    HostProcess host(Json{{"designStyle", style}}, {"QT_QPA_PLATFORM=xcb"});
    auto error = host.start();
    ASSERT_FALSE(error) << *error;
    // The icon appears in the tray: find it by the pixels it changed.
    QRect icon;
    ASSERT_TRUE(pumpUntil(
        [&] {
          QImage now = screenArea(tray);
          // Reset on each pass so the box holds only the current differences. It must reach 8×8
          // before it counts, which passes over a half-painted icon.
          icon = QRect();
          for (int y = 0; y < now.height(); ++y)
            for (int x = 0; x < now.width(); ++x)
              if (now.pixelColor(x, y) != emptyTray.pixelColor(x, y)) icon |= QRect(x, y, 1, 1);
          return icon.width() >= 8 && icon.height() >= 8;
        },
        20s))
        << style << "\n" << host.output();
    // icon is measured inside the tray grab, so the tray's top-left is added. For example, an icon
    // centre of (60, 15) becomes (1220, 15) on the screen.
    QPoint at = tray.topLeft() + icon.center();
    ASSERT_TRUE(run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1"));
    // The panel comes up under the icon, light or in the night blue.
    QColor shown;
    EXPECT_TRUE(pumpUntil(
        [&] {
          QImage now = screenArea(below);
          // The probe is at (1260, 92) on the screen. It must first differ from the empty picture,
          // then be dark and bluer than red for rich, or have lightness above 200 for normal.
          shown = now.pixelColor(below.width() - 20, 60);
          if (shown == screenBefore.pixelColor(below.width() - 20, 60)) return false;
          return std::string(style) == "rich" ? shown.lightness() < 60 && shown.blue() > shown.red()
                                              : shown.lightness() > 200;
        },
        10s))
        << style << " " << shown.name().toStdString();
    // A click elsewhere closes it.
    ASSERT_TRUE(run("xdotool mousemove 300 600 click 1"));
    // The panel counts as closed only when the whole area matches the earlier picture exactly.
    EXPECT_TRUE(pumpUntil([&] { return screenArea(below) == screenBefore; }, 10s)) << style;
    EXPECT_EQ(host.stop(), 0);
  }
}

// The numbers in a line of text, in order.
std::vector<int> numbersIn(const std::string& text) {
  std::vector<int> out;
  std::string digits;
  // The appended space flushes a run of digits at the end. Any other character ends a number, so
  // "0, 0, 1024, 728" gives {0, 0, 1024, 728} and "1.5" gives {1, 5}.
  for (char c : text + " ") {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits += c;
    } else if (!digits.empty()) {
      out.push_back(std::stoi(digits));
      digits.clear();
    }
  }
  return out;
}

TEST(HostWindowScreenTest, TheWindowOpenedAtLaunchFitsTheWorkArea) {
  if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
  if (system("command -v openbox >/dev/null && command -v trayer >/dev/null && command -v xdotool >/dev/null") != 0)
    GTEST_SKIP() << "needs openbox, trayer and xdotool (scripts/install-deps)";
  struct Screen {
    int width, height;
    const char* scale;
  } screens[] = {{1024, 768, "1"}, {1920, 1080, "1.5"}};
  for (const Screen& screen : screens) {
    const std::string what = std::to_string(screen.width) + "x" + std::to_string(screen.height) + " at " + screen.scale;
    PrivateX server("-screen 0 " + std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24");
    ASSERT_FALSE(server.display().empty());
    const std::string on = "DISPLAY=" + server.display() + " ";
    // Runs a shell command on the private display with stderr dropped. A failed command reads as
    // an empty string.
    auto x = [&](const std::string& command) { return run(on + command + " 2>/dev/null").value_or(""); };
    auto workArea = [&] {
      // _NET_WORKAREA lists x, y, width and height for each desktop, and the first four numbers
      // are desktop 0's. With fewer than four numbers the result is an empty QRect, which never
      // matches the strut check.
      auto n = numbersIn(x("xprop -root _NET_WORKAREA | cut -d= -f2"));
      return n.size() >= 4 ? QRect(n[0], n[1], n[2], n[3]) : QRect();
    };
    Process wm({"sh", "-c", on + "exec openbox --sm-disable"});
    // openbox counts as running once the root carries _NET_SUPPORTING_WM_CHECK.
    ASSERT_TRUE(waitUntil([&] { return x("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; },
                          10s, 50ms));
    std::unique_ptr<Process> panel;
    bool strip = false;
    // Up to four tries, each of which replaces the previous trayer through the unique_ptr. The
    // strut has taken effect when the work area is 40 px short, for example 768 − 40 = 728.
    for (int attempt = 0; attempt < 4 && !strip; ++attempt) {
      panel = std::make_unique<Process>(std::vector<std::string>{
          "sh", "-c",
          on + "exec trayer --edge bottom --align left --widthtype percent --width 100 --heighttype pixel --height 40 "
               "--SetDockType true --SetPartialStrut true --transparent false --expand false"});
      strip = waitUntil([&] { return workArea().height() == screen.height - 40; }, 3s, 50ms);
    }
    ASSERT_TRUE(strip) << what << " " << x("xprop -root _NET_WORKAREA");

    HostProcess host(Json{{"designStyle", "normal"}},
                     {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + server.display(), std::string("QT_SCALE_FACTOR=") + screen.scale});
    auto error = host.start();
    ASSERT_FALSE(error) << *error;
    // The window with the manager's frame around it, on the root in the server's pixels.
    QRect frame;
    // Read once before waiting. The check inside framed compares against this fixed area.
    const QRect area = workArea();
    auto framed = [&] {
      std::string id = x("xdotool search --name '^Lumenhaven Host$' | head -n1");
      if (id.empty()) return false;
      // stoul drops xdotool's trailing newline before the id is put into later commands.
      id = std::to_string(std::stoul(id));
      const std::string info = x("xwininfo -id " + id);
      if (info.find("IsViewable") == std::string::npos) return false;
      // Reads the first number in the 16 characters after the label, or −1 when the label is
      // missing.
      auto value = [&](const std::string& label) {
        auto at = info.find(label);
        auto n = at == std::string::npos ? std::vector<int>{} : numbersIn(info.substr(at + label.size(), 16));
        return n.empty() ? -1 : n[0];
      };
      auto extents = numbersIn(x("xprop -id " + id + " _NET_FRAME_EXTENTS | cut -d= -f2"));
      if (extents.size() < 4) return false;
      // _NET_FRAME_EXTENTS is left, right, top, bottom. For example, extents 1, 1, 22, 4 around a
      // 560×600 window at (100, 50) give a 562×626 frame at (99, 28).
      frame = QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"))
                  .adjusted(-extents[0], -extents[2], extents[1], extents[3]);
      return area.contains(frame);
    };
    EXPECT_TRUE(waitUntil(framed, 20s, 100ms))
        << what << ": frame " << frame.width() << "x" << frame.height() << "+" << frame.x() << "+" << frame.y()
        << " in " << area.width() << "x" << area.height() << "\n"
        << host.output();
    EXPECT_EQ(host.stop(), 0);
    panel.reset();
  }
}

}  // namespace
