// ctest-lock: xserver
// The tray icon in a real system tray (trayer on the test X server): it embeds, a click on it
// opens the panel by the icon in either style, a click outside closes it, and its glyph follows
// the connection.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>

#include "app/views/DesignStyle.h"
#include "app/views/MenuBarExtra.h"
#include "app/views/MenuBarPanel.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "fakes/FakeClock.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

bool click(QPoint at) {
  return run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click 1").has_value();
}

QImage screenArea(const QRect& area) {
  return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

class TrayTest : public ::testing::Test, protected PanelPorts {
 protected:
  static void SetUpTestSuite() {
    if (env("DISPLAY").empty()) return;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    viewApp();
  }
  void SetUp() override {
    if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
    Log::setFile(dir / "host.log");
  }
  void startTray() {
    tray = std::make_unique<Process>(std::vector<std::string>{
        "trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--heighttype",
        "pixel", "--height", "32", "--expand", "false", "--transparent", "false", "--tint", "0x303030",
        "--SetDockType", "true"});
    ASSERT_TRUE(pumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "trayer did not start";
  }
  MenuBarExtra& make() {
    extra = std::make_unique<MenuBarExtra>(sources());
    return *extra;
  }
  // The icon's place on the screen once the tray embedded it (trayer stands at the top right).
  QRect embedded() {
    QRect where;
    bool inTray = pumpUntil([&] {
      where = extra->trayIcon().geometry();
      return where.isValid() && trayArea.contains(where.center());
    });
    return inTray ? where : QRect();
  }
  const QRect trayArea{1160, 0, 120, 32};

  std::unique_ptr<Process> tray;
  std::unique_ptr<MenuBarExtra> extra;
};

TEST_F(TrayTest, AClickOnTheIconOpensThePanelAndOneOutsideClosesIt) {
  for (const char* raw : {"normal", "rich"}) {
    style.set(raw);
    startTray();
    auto& e = make();
    QRect icon = embedded();
    ASSERT_TRUE(icon.isValid()) << "the icon never embedded";

    ASSERT_TRUE(click(icon.center()));
    ASSERT_TRUE(pumpUntil([&] { return e.panel() && e.panel()->isVisible(); })) << raw;
    MenuBarPanel* panel = e.panel();
    // By the icon, on the screen.
    QRect placed = panel->frameGeometry();
    EXPECT_EQ(placed.width(), 300);
    EXPECT_LE(std::abs(placed.center().x() - icon.center().x()), 300) << raw;
    EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(placed)) << raw;
    QImage shown;
    ASSERT_TRUE(pumpUntil([&] {
      shown = screenArea(placed);
      return !shown.isNull() && (std::string(raw) == "rich") == isDark(shown.pixelColor(placed.width() - 4, placed.height() - 4));
    })) << raw << " panel pixels " << shown.pixelColor(placed.width() - 4, placed.height() - 4).name().toStdString();

    ASSERT_TRUE(click(QPoint(200, 600)));
    EXPECT_TRUE(pumpUntil([&] { return !e.panel(); })) << raw;
    extra.reset();
    tray.reset();
  }
}

TEST_F(TrayTest, TheButtonsCloseThePanel) {
  startTray();
  auto& e = make();
  embedded();
  int opened = 0, quit = 0;
  QObject::connect(&e, &MenuBarExtra::openWindowRequested, [&] { ++opened; });
  QObject::connect(&e, &MenuBarExtra::quitRequested, [&] { ++quit; });
  for (bool open : {true, false}) {
    e.openPanel();
    ASSERT_TRUE(pumpUntil([&] { return e.panel() && e.panel()->isVisible(); }));
    QPushButton* button = open ? e.panel()->openButton() : e.panel()->quitButton();
    ASSERT_TRUE(click(button->mapToGlobal(button->rect().center())));
    EXPECT_TRUE(pumpUntil([&] { return !e.panel(); }));
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(quit, 1);
}

TEST_F(TrayTest, GlyphFollowsTheConnection) {
  startTray();
  auto& e = make();
  QRect icon = embedded();
  ASSERT_TRUE(icon.isValid());
  QImage idle;
  ASSERT_TRUE(pumpUntil([&] {
    idle = screenArea(icon);
    // A glyph, not an empty square: pixels that stand out from the tray's own colour.
    const QColor tray = idle.pixelColor(0, 0);
    int glyph = 0;
    for (int y = 0; y < idle.height(); ++y)
      for (int x = 0; x < idle.width(); ++x) glyph += std::abs(idle.pixelColor(x, y).lightness() - tray.lightness()) > 80;
    return glyph > 10;
  }));
  host.device = "iPad";
  host.tell();
  QImage connected;
  EXPECT_TRUE(pumpUntil([&] {
    connected = screenArea(icon);
    return connected != idle;
  }));
  host.device.reset();
  host.tell();
  EXPECT_TRUE(pumpUntil([&] { return screenArea(icon) == idle; }));
}

// Each tray says so once, whatever the trays made before it in the same process said.
TEST_F(TrayTest, WithoutATrayTheHostRunsOnAndSaysSoOnce) {
  ASSERT_TRUE(pumpUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
  for (int round = 0; round < 2; ++round) {
    const auto log = dir / ("host-" + std::to_string(round) + ".log");
    Log::setFile(log);
    make();
    // The panel still opens, at the screen's corner.
    extra->openPanel();
    EXPECT_TRUE(pumpUntil([&] { return extra->panel() && extra->panel()->isVisible(); }));
    extra->closePanel();
    Log::flush();
    std::string text = readFile(log);
    size_t first = text.find("システムトレイ");
    EXPECT_NE(first, std::string::npos) << round << text;
    EXPECT_EQ(text.find("システムトレイ", first + 1), std::string::npos) << text;
    extra.reset();
  }
}

}  // namespace
