// ctest-lock: xserver
// The real host's tray icon and pictures, seen from the outside: under a system tray (trayer on
// the test X server) a click on its icon opens the panel in either style, and the developer
// switch "snapshot" writes the pictures of the main window and the panel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QSystemTrayIcon>

#include "support/HostProcess.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
      },
      timeout, 50ms);
}

QImage screenArea(const QRect& area) {
  return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

class HostViewsTest : public ::testing::Test {
 protected:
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
  const QRect tray(1160, 0, 120, 32);  // where trayer stands
  const QRect below(tray.left() - 180, tray.bottom() + 1, 300, 200);
  for (const char* style : {"normal", "rich"}) {
    Process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                    "--heighttype", "pixel", "--height", "32", "--expand", "false", "--transparent", "false",
                    "--SetDockType", "true"});
    ASSERT_TRUE(pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s));
    QImage emptyTray;
    ASSERT_TRUE(pumpUntil([&] { return (emptyTray = screenArea(tray)).pixelColor(60, 16).lightness() > 100; }, 10s));
    QImage screenBefore = screenArea(below);

    HostProcess host(Json{{"designStyle", style}}, {"QT_QPA_PLATFORM=xcb"});
    auto error = host.start();
    ASSERT_FALSE(error) << *error;
    // The icon appears in the tray: find it by the pixels it changed.
    QRect icon;
    ASSERT_TRUE(pumpUntil(
        [&] {
          QImage now = screenArea(tray);
          icon = QRect();
          for (int y = 0; y < now.height(); ++y)
            for (int x = 0; x < now.width(); ++x)
              if (now.pixelColor(x, y) != emptyTray.pixelColor(x, y)) icon |= QRect(x, y, 1, 1);
          return icon.width() >= 8 && icon.height() >= 8;
        },
        20s))
        << style << "\n" << host.output();
    QPoint at = tray.topLeft() + icon.center();
    ASSERT_TRUE(run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1"));
    // The panel comes up under the icon, light or in the night blue.
    QColor shown;
    EXPECT_TRUE(pumpUntil(
        [&] {
          QImage now = screenArea(below);
          shown = now.pixelColor(below.width() - 20, 60);
          if (shown == screenBefore.pixelColor(below.width() - 20, 60)) return false;
          return std::string(style) == "rich" ? shown.lightness() < 60 && shown.blue() > shown.red()
                                              : shown.lightness() > 200;
        },
        10s))
        << style << " " << shown.name().toStdString();
    // A click elsewhere closes it.
    ASSERT_TRUE(run("xdotool mousemove 300 600 click 1"));
    EXPECT_TRUE(pumpUntil([&] { return screenArea(below) == screenBefore; }, 10s)) << style;
    EXPECT_EQ(host.stop(), 0);
  }
}

}  // namespace
