// Without the icon font the views still draw every text, leave the symbols out (never a box or a
// ligature name) and say so once in the log.
#include <gtest/gtest.h>

#include <QFontDatabase>

#include "app/views/Components.h"
#include "app/views/DesignStyle.h"
#include "app/views/MenuBarExtra.h"
#include "app/views/MenuBarPanel.h"
#include "app/views/Symbols.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "fakes/FakeClock.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

class NoIconFontTest : public ::testing::Test {
 protected:
  // Fontconfig reads its configuration once: this program's fonts are the text fonts alone.
  static void SetUpTestSuite() {
    static TempDir fonts;
    std::string textFont = run("fc-match -f '%{file}' 'Noto Sans CJK JP'").value_or("");
    std::string folder = std::filesystem::path(textFont).parent_path().string();
    writeFile(fonts / "fonts.conf", "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>" +
                                        folder + "</dir><cachedir>" + (fonts / "cache").string() +
                                        "</cachedir></fontconfig>\n");
    setenv("FONTCONFIG_FILE", (fonts / "fonts.conf").c_str(), 1);
    viewApp();
  }
  void SetUp() override { Log::setFile(dir / "host.log"); }
  TempDir dir;
};

TEST_F(NoIconFontTest, TextsStillDrawnSymbolsLeftOutSaidOnce) {
  ASSERT_FALSE(QFontDatabase::families().contains(QString::fromUtf8(Symbols::family)));
  ASSERT_TRUE(QFontDatabase::families().contains(QString::fromUtf8(Theme::textFamily)));
  EXPECT_FALSE(Symbols::available());
  EXPECT_TRUE(Symbols::text("iphone").isEmpty());
  EXPECT_TRUE(Symbols::text("display").isEmpty());

  Settings settings(dir / "settings.json");
  StyleSetting style(settings);
  FakeClock clock;
  FakeHostStatus host;
  host.device = "iPad";
  FakeHistory history;
  history.record(HistoryKind::wrongCode, "x", "外から", clock.now() - 60);
  FakeRemoteStatus remote;
  MenuBarPanel panel(PanelSources{host, history, remote, style, clock});
  EXPECT_TRUE(panel.warningRow()->isVisibleTo(&panel));
  QImage image = grabbed(panel);
  int ink = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ink += image.pixelColor(x, y).lightness() < 80;
  EXPECT_GT(ink, 300);  // the texts

  // Where the device's symbol would stand, only the panel's background.
  QWidget* symbol = panel.deviceName()->parentWidget()->findChild<SymbolView*>();
  ASSERT_TRUE(symbol);
  QImage glyph = drawnAlone(*symbol);
  for (int y = 0; y < glyph.height(); ++y)
    for (int x = 0; x < glyph.width(); ++x) ASSERT_EQ(glyph.pixelColor(x, y).alpha(), 0);

  // The tray icon tells the two states apart without the font.
  EXPECT_NE(MenuBarExtra::icon(false).pixmap(22).toImage(), MenuBarExtra::icon(true).pixmap(22).toImage());

  Log::flush();
  std::string log = readFile(dir / "host.log");
  size_t first = log.find("Material Icons");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Material Icons", first + 1), std::string::npos) << log;
}

}  // namespace
