// ctest-lock: xserver
// The tray icon in a real system tray (trayer on the test X server): it embeds, a click on it
// opens the panel by the icon in either style, a click outside closes it, and its glyph follows
// the connection.
#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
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

bool click(QPoint at, int button = 1) {
  return run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) + " click " +
             std::to_string(button))
      .has_value();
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

// A right click on the embedded icon opens its menu by the icon, with the panel's two actions
// drawn legibly; each does what the panel's button does. Set LH_TEST_PICTURES to a folder to keep
// the picture.
TEST_F(TrayTest, ARightClickOffersThePanelsActions) {
  startTray();
  auto& e = make();
  QRect icon = embedded();
  ASSERT_TRUE(icon.isValid());
  int opened = 0, quit = 0;
  QObject::connect(&e, &MenuBarExtra::openWindowRequested, [&] { ++opened; });
  QObject::connect(&e, &MenuBarExtra::quitRequested, [&] { ++quit; });
  for (int chosen : {0, 1}) {
    ASSERT_TRUE(click(icon.center(), 3));
    QMenu* menu = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
      menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      return menu && menu->isVisible();
    })) << "no menu on a right click";
    QStringList texts;
    for (QAction* a : menu->actions()) texts << a->text();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("ウインドウを開く"), QStringLiteral("終了")}));
    const QRect placed = menu->frameGeometry();
    EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(placed));
    EXPECT_LE(std::abs(placed.top() - icon.center().y()), 40);
    // Drawn: dark text on the light menu, one run of it per item.
    QImage shown;
    ASSERT_TRUE(pumpUntil([&] {
      shown = screenArea(placed);
      int dark = 0;
      for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) dark += isDark(shown.pixelColor(x, y));
      return dark > 60;
    })) << "an empty menu";
    if (const char* folder = std::getenv("LH_TEST_PICTURES"))
      shown.save(QString(folder) + QStringLiteral("/tray-menu-xembed.png"));
    QAction* action = menu->actions().value(chosen);
    ASSERT_TRUE(action);
    ASSERT_TRUE(click(menu->mapToGlobal(menu->actionGeometry(action).center())));
    ASSERT_TRUE(pumpUntil([&] { return !QApplication::activePopupWidget(); }));
  }
  EXPECT_TRUE(pumpUntil([&] { return opened == 1 && quit == 1; })) << opened << " " << quit;
}

// Where the tray keeps the icon's place to itself the panel opens by the pointer, which is where
// the icon was clicked: by a bar at the bottom, above the pointer, inside the screen.
TEST_F(TrayTest, WithoutTheIconsPlaceThePanelOpensByThePointer) {
  ASSERT_TRUE(pumpUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
  make();
  ASSERT_FALSE(extra->trayIcon().geometry().isValid());
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  struct Case {
    QPoint pointer;
    bool above;
  } cases[] = {{{screen.right() - 40, screen.bottom() - 8}, true},
               {{screen.left() + 30, screen.bottom() - 8}, true},
               {{screen.center().x(), screen.top() + 8}, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run("xdotool mousemove " + std::to_string(c.pointer.x()) + " " + std::to_string(c.pointer.y())));
    ASSERT_TRUE(pumpUntil([&] { return QCursor::pos() == c.pointer; }));
    extra->openPanel();
    ASSERT_TRUE(pumpUntil([&] { return extra->panel() && extra->panel()->isVisible(); }));
    const QRect placed = extra->panel()->frameGeometry();
    EXPECT_TRUE(screen.contains(placed));
    const int gap = c.above ? c.pointer.y() - placed.bottom() : placed.top() - c.pointer.y();
    EXPECT_GE(gap, 0) << c.pointer.x() << "," << c.pointer.y();
    EXPECT_LE(gap, 12) << c.pointer.x() << "," << c.pointer.y();
    EXPECT_LE(std::abs(placed.center().x() - c.pointer.x()), placed.width() / 2 + 1);
    extra->closePanel();
    ASSERT_TRUE(pumpUntil([&] { return !extra->panel(); }));
  }
}

// Where a 300×400 panel goes, by an icon's place in a 1024×768 screen whose panels leave the
// area (0,0)–(1024,728) or (0,40)–(1024,768) free.
TEST(TrayPanelPlace, ByTheIconAndInsideTheFreeArea) {
  const QSize size(300, 400);
  struct Case {
    const char* where;
    QRect icon, area;
    QPoint at;
  } cases[] = {
      {"bottom bar, right", {990, 736, 24, 24}, {0, 0, 1024, 728}, {724, 328}},
      {"bottom bar, left", {8, 736, 24, 24}, {0, 0, 1024, 728}, {0, 328}},
      {"top bar, right", {990, 8, 24, 24}, {0, 40, 1024, 728}, {724, 40}},
      {"pointer mid-screen", {500, 300, 1, 1}, {0, 0, 1024, 728}, {350, 304}},
      {"pointer low in the area", {500, 700, 1, 1}, {0, 0, 1024, 728}, {350, 296}},
  };
  for (const auto& c : cases) EXPECT_EQ(MenuBarExtra::panelPosition(c.icon, size, c.area), c.at) << c.where;
}

// Each tray says so once, whatever the trays made before it in the same process said.
TEST_F(TrayTest, WithoutATrayTheHostRunsOnAndSaysSoOnce) {
  ASSERT_TRUE(pumpUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
  for (int round = 0; round < 2; ++round) {
    const auto log = dir / ("host-" + std::to_string(round) + ".log");
    Log::setFile(log);
    make();
    // The panel still opens, by the pointer.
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
