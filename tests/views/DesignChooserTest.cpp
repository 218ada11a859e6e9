// The design chooser: a click anywhere on a card stores its style; nothing else ends it.
#include <gtest/gtest.h>

#include <QTest>

#include "app/views/Components.h"
#include "app/views/DesignChooser.h"
#include "app/views/DesignStyle.h"
#include "app/views/DesktopScheme.h"
#include "base/Settings.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

class DesignChooserTest : public ::testing::Test {
 protected:
  QApplication& app = viewApp();
  TempDir dir;
  Settings settings{dir / "settings.json"};
  StyleSetting style{settings};
  QWidget window;
};

TEST_F(DesignChooserTest, AClickOnAnyPartOfACardStoresItsStyle) {
  struct Case {
    DesignStyle style;
    const char* part;
  } cases[] = {{DesignStyle::normal, "preview"}, {DesignStyle::normal, "title"}, {DesignStyle::normal, "description"},
               {DesignStyle::rich, "preview"},   {DesignStyle::rich, "title"},   {DesignStyle::rich, "description"}};
  for (const auto& c : cases) {
    settings.remove("designStyle");
    window.show();
    QPointer<DesignChooser> chooser = DesignChooser::presentWhileUnchosen(&window, style);
    ASSERT_TRUE(chooser);
    QApplication::processEvents();
    ASSERT_TRUE(chooser->isVisible());
    DesignCard* card = chooser->card(c.style);
    QWidget* part = std::string(c.part) == "preview" ? card->preview()
                    : std::string(c.part) == "title" ? card->title()
                                                     : card->description();
    QPoint at = part->mapTo(card, part->rect().center());
    QTest::mouseClick(card, Qt::LeftButton, {}, at);
    // Stored in the settings file, which ends the sheet.
    EXPECT_EQ(Settings(dir / "settings.json").string("designStyle"), std::string(rawValue(c.style))) << c.part;
    QApplication::processEvents();
    EXPECT_TRUE(!chooser || !chooser->isVisible()) << c.part;
    delete chooser.data();
  }
}

TEST_F(DesignChooserTest, EscapeAndCloseKeepItUp) {
  window.show();
  QPointer<DesignChooser> chooser = DesignChooser::presentWhileUnchosen(&window, style);
  ASSERT_TRUE(chooser);
  QApplication::processEvents();
  QTest::keyClick(chooser, Qt::Key_Escape);
  QApplication::processEvents();
  ASSERT_TRUE(chooser);
  EXPECT_TRUE(chooser->isVisible());
  EXPECT_FALSE(chooser->close());
  EXPECT_TRUE(chooser->isVisible());
  EXPECT_TRUE(style.raw().empty());
  // A choice made elsewhere (the settings picker) ends it too.
  style.set("normal");
  QApplication::processEvents();
  EXPECT_TRUE(!chooser || !chooser->isVisible());
}

TEST_F(DesignChooserTest, NotShownOnceAStyleIsStored) {
  for (const char* raw : {"normal", "rich", "Rich"}) {
    settings.set("designStyle", raw);
    EXPECT_EQ(DesignChooser::presentWhileUnchosen(&window, style), nullptr) << raw;
  }
}

TEST_F(DesignChooserTest, CardsShowTheirTexts) {
  // A desktop that tells its light setting: the normal card promises to follow it.
  const DesktopScheme::State before = DesktopScheme::shared().state();
  DesktopScheme::shared().setState({true, false});
  DesignChooser chooser;
  EXPECT_EQ(static_cast<TextLine*>(chooser.card(DesignStyle::normal)->title())->text(), QStringLiteral("ノーマル"));
  EXPECT_EQ(static_cast<TextLine*>(chooser.card(DesignStyle::rich)->title())->text(), QStringLiteral("リッチカラー"));
  auto lines = [](DesignCard* card) {
    QStringList texts;
    for (auto* line : card->description()->findChildren<TextLine*>()) texts << line->text();
    return texts;
  };
  EXPECT_EQ(lines(chooser.card(DesignStyle::normal)), (QStringList{"デスクトップの設定に合わせて", "昼と夜で切り替わる"}));
  EXPECT_EQ(lines(chooser.card(DesignStyle::rich)), (QStringList{"夜空の紺に", "シャンパンゴールド"}));
  // Every line is shown whole. Set LH_TEST_PICTURES to a folder to keep the picture.
  chooser.show();
  QApplication::processEvents();
  for (auto style : {DesignStyle::normal, DesignStyle::rich})
    for (auto* line : chooser.card(style)->description()->findChildren<TextLine*>())
      EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width()) << line->text().toStdString();
  if (const char* folder = std::getenv("LH_TEST_PICTURES")) chooser.grab().save(QString(folder) + "/chooser.png");
  // The previews: the window colour for the normal card, the night blue for the rich one.
  QImage normal = drawnAlone(*chooser.card(DesignStyle::normal)->preview());
  QImage rich = drawnAlone(*chooser.card(DesignStyle::rich)->preview());
  EXPECT_EQ(normal.size(), QSize(190, 120));
  EXPECT_FALSE(isDark(normal.pixelColor(150, 100)));
  EXPECT_TRUE(isDark(rich.pixelColor(150, 100)));
  EXPECT_EQ(rich.pixelColor(0, 0).alpha(), 0);  // rounded corners

  // A desktop that does not tell it: no promise, and the lines still shown whole.
  DesktopScheme::shared().setState({});
  EXPECT_EQ(lines(chooser.card(DesignStyle::normal)), (QStringList{"見慣れた標準の色で", "すっきり見やすい"}));
  QApplication::processEvents();
  for (auto* line : chooser.card(DesignStyle::normal)->description()->findChildren<TextLine*>())
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width()) << line->text().toStdString();
  DesktopScheme::shared().setState(before);
}

}  // namespace
