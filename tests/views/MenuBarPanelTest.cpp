// The tray's panel over fixed model values: every row, its texts and its colours.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "app/views/Components.h"
#include "app/views/DesignStyle.h"
#include "app/views/MenuBarExtra.h"
#include "app/views/MenuBarPanel.h"
#include "app/views/WindowControls.h"
#include "base/Settings.h"
#include "fakes/FakeClock.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

// Panel fixture. PanelPorts supplies the fakes used below (host, history, remote, style, clock,
// settings) and sources(), which bundles them for the panel.
class MenuBarPanelTest : public ::testing::Test, protected PanelPorts {
 protected:
  void SetUp() override { viewApp(); }
  // Replaces any earlier panel, shows it and processes events, so visibility and layout are
  // settled before the checks.
  MenuBarPanel& make() {
    panel = std::make_unique<MenuBarPanel>(sources());
    panel->show();
    QApplication::processEvents();
    return *panel;
  }
  std::unique_ptr<MenuBarPanel> panel;
};

TEST_F(MenuBarPanelTest, PillText) {
  struct Case {
    std::optional<std::string> device;
    bool screen, input;
    const char* text;
  } cases[] = {{"iPad", false, false, "接続中"},
               {std::nullopt, true, true, "待機中"},
               {std::nullopt, true, false, "許可が必要"},
               {std::nullopt, false, true, "許可が必要"}};
  for (const auto& c : cases) {
    // Host values are set before make(), so the panel reads them when it is built.
    host.device = c.device;
    host.screen = c.screen;
    host.input = c.input;
    auto& p = make();
    EXPECT_EQ(p.pill()->text(), QString::fromUtf8(c.text));
    // The pill colour must match statusColor for the same device and permission inputs.
    EXPECT_EQ(p.pill()->color(), statusColor(c.device, c.screen, c.input));
    EXPECT_EQ(p.deviceRows()->isVisible(), c.device.has_value()) << c.text;
  }
}

TEST_F(MenuBarPanelTest, ConnectedDeviceWithItsRates) {
  auto& p = make();
  EXPECT_FALSE(p.deviceRows()->isVisible());
  host.device = "Ayaの iPhone";
  host.fps = 60;
  host.kbps = 4000;
  // tell() updates the existing panel without rebuilding it.
  host.tell();
  EXPECT_TRUE(p.deviceRows()->isVisible());
  EXPECT_EQ(p.deviceName()->text(), QStringLiteral("Ayaの iPhone"));
  EXPECT_EQ(p.rateLine()->text(), QStringLiteral("60 fps・4000 kbps"));
  EXPECT_EQ(p.pill()->text(), QStringLiteral("接続中"));
  host.device.reset();
  host.tell();
  EXPECT_FALSE(p.deviceRows()->isVisible());
}

// Peer text is plain and elided: markup shows as written, a long name never widens the panel.
TEST_F(MenuBarPanelTest, DeviceNameIsPlainOneLineAndElided) {
  host.device = "<b>x</b><img src=/etc/passwd>";
  auto& p = make();
  // shownText shows the markup verbatim, tags included.
  EXPECT_EQ(p.deviceName()->shownText(), QString::fromStdString(*host.device));
  // A 256-character name keeps the panel 300 wide and gets an ellipsis. Its right edge stays at or
  // left of 284, a 16 px margin.
  host.device = std::string(256, 'W');
  host.tell();
  QApplication::processEvents();
  EXPECT_EQ(p.width(), 300);
  EXPECT_TRUE(p.deviceName()->shownText().endsWith(QStringLiteral("…")));
  EXPECT_LE(p.deviceName()->geometry().right(), 300 - 16);
  host.device = "two\nlines";
  host.tell();
  // A newline in the name becomes a space, keeping the name on one line.
  EXPECT_EQ(p.deviceName()->text(), QStringLiteral("two lines"));
}

TEST_F(MenuBarPanelTest, CodeIsSpacedAndSelectable) {
  host.connectCode = "012345";
  auto& p = make();
  EXPECT_EQ(p.codeLabel()->text(), QStringLiteral("0 1 2 3 4 5"));
  EXPECT_EQ(p.codeLabel()->textFormat(), Qt::PlainText);
  EXPECT_TRUE(p.codeLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_EQ(spacedCharacters("abc"), QStringLiteral("a b c"));
  // An empty code gives a null QString with no blanks.
  EXPECT_EQ(spacedCharacters(""), QString());
}

// A registration code may hold combining marks and characters of several code points: each
// user-perceived character stays whole, with one blank between two.
TEST_F(MenuBarPanelTest, CodeIsSpacedByUserPerceivedCharacter) {
  const struct {
    const char* code;
    const char* shown;
  } cases[] = {
      {"e\u0301a", "e\u0301 a"},                          // a decomposed accent
      {"\u304b\u3099\u304d", "\u304b\u3099 \u304d"},  // kana with a combining sound mark
      {"\U0001F44D\U0001F3FD1", "\U0001F44D\U0001F3FD 1"},  // an emoji with its skin tone
      {"\U00020B9F\u5409", "\U00020B9F \u5409"},        // outside the basic plane
      {"\U0001F1EF\U0001F1F5", "\U0001F1EF\U0001F1F5"},  // a flag: two regional indicators
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    host.connectCode = c.code;
    host.tell();
    // The first case builds the panel from the host's values; later cases rely on tell() to update
    // that panel.
    auto& p = panel ? *panel : make();
    EXPECT_EQ(p.codeLabel()->text(), QString::fromUtf8(c.shown));
  }
}

TEST_F(MenuBarPanelTest, RemoteLineIsGreenOnlyWithRoutes) {
  auto& p = make();
  EXPECT_EQ(p.remoteLine()->text(), QStringLiteral("外出先から: 準備中"));
  // No routes gives the orange "being prepared" line; routes turn it green.
  EXPECT_EQ(p.remoteColor(), Theme::color(Theme::Named::orange));
  remote.routeLabels = {"IPv6", "中継"};
  remote.tell();
  EXPECT_EQ(p.remoteLine()->text(), QStringLiteral("外出先から: 使えます"));
  EXPECT_EQ(p.remoteColor(), Theme::color(Theme::Named::green));
}

// The line names the state remote access reports, in the window's words: off is off, not
// "being prepared".
TEST_F(MenuBarPanelTest, RemoteLineNamesTheReportedState) {
  // Fake remote status whose reported state can be chosen per case.
  struct StatedRemote : FakeRemoteStatus {
    State state() const override { return shown; }
    State shown = State::off;
  } stated;
  using S = RemoteStatus::State;
  struct Case {
    S state;
    const char* text;
    Theme::Named color;
  } cases[] = {{S::off, "外出先から: オフ", Theme::Named::orange},
               {S::preparing, "外出先から: 準備中", Theme::Named::orange},
               {S::usable, "外出先から: 使えます", Theme::Named::green}};
  // Built directly with `stated` in place of the fixture's remote, so the panel reads the
  // overridden state().
  MenuBarPanel p(PanelSources{host, history, stated, style, clock});
  for (const auto& c : cases) {
    stated.shown = c.state;
    stated.tell();
    EXPECT_EQ(p.remoteLine()->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(p.remoteColor(), Theme::color(c.color)) << c.text;
  }
}

TEST_F(MenuBarPanelTest, WarningFromTheNewestRefusedAttemptWithin24Hours) {
  const double now = clock.now();
  using K = HistoryKind;
  struct Step {
    K kind;
    double age;
  };
  struct Case {
    const char* name;
    std::vector<Step> oldestFirst;
    std::optional<const char*> warning;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"connection over a wrong code 2 h ago", {{K::wrongCode, 7200}, {K::connected, 60}}, "接続コードの間違い"},
      {"25 h old", {{K::wrongCode, 25 * 3600}, {K::connected, 60}}, std::nullopt},
      {"only the newest counts", {{K::locked, 3600}, {K::revoked, 25 * 3600}, {K::registered, 60}}, std::nullopt},
      {"future date", {{K::badInvite, -3600}}, "無効な登録用コード"},
      {"just under a day", {{K::lockedOut, 86'399}}, "停止中の接続を拒否"},
      {"exactly a day", {{K::lockedOut, 86'400}}, std::nullopt},
      {"connections only", {{K::connected, 60}, {K::registered, 30}}, std::nullopt},
  };
  for (const auto& c : cases) {
    history.entries.clear();
    // Entries are recorded in list order at now minus age; a negative age puts one in the future.
    for (const auto& step : c.oldestFirst) history.record(step.kind, "iPhone", "外から", now - step.age);
    auto& p = make();
    // The last-recorded refusal decides. In "only the newest counts", revoked at 25 h outranks the
    // earlier-recorded 1 h lock, and the registration after it is not a refusal. 86,399 s still
    // warns, but 86,400 s does not.
    EXPECT_EQ(p.warningRow()->isVisible(), c.warning.has_value()) << c.name;
    if (c.warning)
      EXPECT_EQ(p.warningLine()->text(), QStringLiteral("24時間以内に「") + QString::fromUtf8(*c.warning) +
                                             QStringLiteral("」がありました"))
          << c.name;
  }
}

TEST_F(MenuBarPanelTest, ButtonsAskToOpenTheWindowOrQuit) {
  auto& p = make();
  // Spies count each signal so that one click is shown to emit exactly once.
  QSignalSpy open(&p, &MenuBarPanel::openWindowRequested), quit(&p, &MenuBarPanel::quitRequested);
  EXPECT_EQ(p.openButton()->text(), QStringLiteral("ウインドウを開く"));
  EXPECT_EQ(p.quitButton()->text(), QStringLiteral("終了"));
  QTest::mouseClick(p.openButton(), Qt::LeftButton);
  EXPECT_EQ(open.count(), 1);
  QTest::mouseClick(p.quitButton(), Qt::LeftButton);
  EXPECT_EQ(quit.count(), 1);
}

// Rich: the night-blue gradient behind the rows, champagne on the prominent button.
TEST_F(MenuBarPanelTest, StyleFollowsTheSettingAtOnce) {
  // An empty string, "normal" and the unknown "Rich" all give the light look at the bottom-right
  // corner.
  for (const char* raw : {"", "normal", "Rich"}) {
    settings.set("designStyle", raw);
    auto& p = make();
    EXPECT_FALSE(isDark(grabbed(p).pixelColor(p.width() - 3, p.height() - 3))) << raw;
  }
  auto& p = make();
  // Setting the style on a panel that is already built changes its look without rebuilding.
  style.set("rich");
  QImage rich = grabbed(p);
  EXPECT_TRUE(isDark(rich.pixelColor(p.width() - 3, p.height() - 3)));
  EXPECT_TRUE(isDark(rich.pixelColor(3, 3)));
  // A point 4 px in from the open button's left edge at mid height, in panel coordinates.
  QPoint button = p.openButton()->mapTo(&p, QPoint(4, p.openButton()->height() / 2));
  QColor fill = rich.pixelColor(button);
  // Red and blue must be within 4 of champagne; green is not checked.
  EXPECT_NEAR(fill.red(), themeChampagne().red(), 4);
  EXPECT_NEAR(fill.blue(), themeChampagne().blue(), 4);
  style.set("normal");
  EXPECT_FALSE(isDark(grabbed(p).pixelColor(3, 3)));
}

// The notices' icon is the tray's idle glyph, drawn, in a PNG file only the user can read.
TEST_F(MenuBarPanelTest, TheNoticeIconIsTheTraysGlyph) {
  const auto file = dir / "data" / "icon.png";
  ASSERT_TRUE(MenuBarExtra::saveIcon(file));
  // When LH_TEST_PICTURES is set, the icon is also copied there for viewing.
  if (const char* folder = std::getenv("LH_TEST_PICTURES")) std::filesystem::copy_file(file, std::filesystem::path(folder) / "notice-icon.png", std::filesystem::copy_options::overwrite_existing);
  // Mode 0600 lets only the owner read and write the file.
  EXPECT_EQ(fileMode(file), 0600u);
  QImage icon(QString::fromStdString(file.string()));
  ASSERT_EQ(icon.size(), QSize(64, 64));
  // The idle icon is converted to the saved image's format, so the comparison is pixel by pixel.
  QImage expected = MenuBarExtra::icon(false).pixmap(64, 64).toImage().convertToFormat(icon.format());
  EXPECT_EQ(icon, expected);
  int drawn = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) drawn += icon.pixelColor(x, y).alpha() > 128;
  // More than 100 of the 4096 pixels with alpha above 128 shows a glyph was actually drawn.
  EXPECT_GT(drawn, 100);
}

}  // namespace
