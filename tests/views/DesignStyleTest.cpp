// The two design styles, the setting that tells every view, the theme and the shared components,
// checked on grabbed pixels.
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPainter>
#include <QRawFont>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "app/views/Components.h"
#include "app/views/DesignStyle.h"
#include "app/views/GroupedForm.h"
#include "app/views/Symbols.h"
#include "app/views/Theme.h"
#include "base/Settings.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

// viewApp() in SetUp makes sure the widget tests have an application. Each test gets its own
// temporary settings file.
class DesignStyleTest : public ::testing::Test {
 protected:
  void SetUp() override { viewApp(); }
  TempDir dir;
  Settings settings{dir / "settings.json"};
};

TEST_F(DesignStyleTest, OnlyTheTwoRawValuesAreStyles) {
  struct Case {
    const char* raw;
    std::optional<DesignStyle> style;
  } cases[] = {{"normal", DesignStyle::normal}, {"rich", DesignStyle::rich}, {"Rich", std::nullopt},
               {"RICH", std::nullopt},          {" rich", std::nullopt},     {"", std::nullopt}};
  // Parsing is exact: case matters, spaces are not trimmed, and the empty string is not a style.
  for (const auto& c : cases) EXPECT_EQ(designStyle(c.raw), c.style) << c.raw;
  EXPECT_EQ(rawValue(DesignStyle::rich), "rich");
  EXPECT_EQ(displayName(DesignStyle::normal), "ノーマル");
  EXPECT_EQ(displayName(DesignStyle::rich), "リッチカラー");
}

// "rich" gives the rich look. Every other string, even "Rich" or "sepia", counts as chosen yet
// draws normal. An absent key, the empty string and the non-string 1 all leave raw() empty,
// meaning the chooser should ask.
TEST_F(DesignStyleTest, StoredTextGivesTheLookAndWhetherToAsk) {
  StyleSetting style(settings);
  struct Case {
    std::optional<Json> stored;
    bool rich;
    bool unchosen;
  } cases[] = {{std::nullopt, false, true}, {Json(""), false, true},   {Json("rich"), true, false},
               {Json("normal"), false, false}, {Json("Rich"), false, false}, {Json("sepia"), false, false},
               {Json(1), false, true}};
  for (const auto& c : cases) {
    // The same StyleSetting sees each write or removal made through settings, with no re-creation
    // between cases.
    if (c.stored)
      settings.set("designStyle", *c.stored);
    else
      settings.remove("designStyle");
    EXPECT_EQ(style.rich(), c.rich) << (c.stored ? c.stored->dump() : "absent");
    EXPECT_EQ(style.raw().empty(), c.unchosen) << (c.stored ? c.stored->dump() : "absent");
  }
}

TEST_F(DesignStyleTest, AWriteTellsEveryObserverAndReachesTheFile) {
  StyleSetting style(settings);
  QSignalSpy spy(&style, &StyleSetting::changed);
  // The second Settings object reads the file afresh, proving the write reached disk and not just
  // memory.
  style.set("rich");
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(Settings(dir / "settings.json").string("designStyle"), "rich");
  style.set("rich");
  EXPECT_EQ(spy.count(), 1);  // unchanged: nothing to redraw
}

// A device, even one with an empty name, wins over both permission flags. Without one, both flags
// true means waiting (blue), and either false means a permission is needed (orange).
TEST_F(DesignStyleTest, StatusTextAndColour) {
  const QColor green = Theme::color(Theme::Named::green), blue = Theme::color(Theme::Named::blue),
               orange = Theme::color(Theme::Named::orange);
  struct Case {
    std::optional<std::string> device;
    bool screen, input;
    QString text;
    QColor color;
  } cases[] = {
      {"iPad", true, true, "iPad と接続中", green},
      {"iPad", false, false, "iPad と接続中", green},  // the connection wins
      {"", true, true, " と接続中", green},
      {std::nullopt, true, true, "待機中", blue},
      {std::nullopt, true, false, "許可が必要です", orange},
      {std::nullopt, false, true, "許可が必要です", orange},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusText(c.device, c.screen, c.input), c.text);
    EXPECT_EQ(statusColor(c.device, c.screen, c.input), c.color);
  }
}

TEST_F(DesignStyleTest, ThemeValues) {
  EXPECT_EQ(themeChampagne(), QColor::fromRgbF(0.91f, 0.81f, 0.62f));
  EXPECT_EQ(themeGold(), QColor::fromRgbF(0.79f, 0.66f, 0.42f));
  // Equal addresses show the function returns a reference to one lasting object.
  EXPECT_EQ(&themeChampagne(), &themeChampagne());  // made once
}

// The gradient drawn behind a rich root: the first stop at (0.8 w, 0), the last beyond 800.
TEST_F(DesignStyleTest, RichBackgroundIsTheRadialGradient) {
  // With width 1000 the gradient's centre lands at (800, 0), the top edge, so the sampled centre
  // pixel is the first stop's colour.
  QWidget root;
  root.resize(1000, 900);
  designStyleModifier(&root, true);
  QImage image = grabbed(root);
  QColor centre = image.pixelColor(800, 0);
  QColor far = image.pixelColor(0, 899);  // 1204 from the centre
  EXPECT_NEAR(centre.redF(), 0.16, 0.02);
  EXPECT_NEAR(centre.greenF(), 0.14, 0.02);
  EXPECT_NEAR(centre.blueF(), 0.24, 0.02);
  EXPECT_NEAR(far.redF(), 0.05, 0.02);
  EXPECT_NEAR(far.greenF(), 0.05, 0.02);
  EXPECT_NEAR(far.blueF(), 0.08, 0.02);
  QColor middle = image.pixelColor(800, 400);  // half way: the middle stop
  EXPECT_NEAR(middle.redF(), 0.07, 0.02);
  EXPECT_NEAR(middle.blueF(), 0.11, 0.02);

  // Switching the modifier off must give back the plain palette window colour, not leave the
  // gradient painted.
  designStyleModifier(&root, false);
  QColor plain = grabbed(root).pixelColor(800, 0);
  EXPECT_EQ(plain, QApplication::palette().color(QPalette::Window));
}

// Between the cards of a grouped form: the gradient in the rich style, the form's grey otherwise.
TEST_F(DesignStyleTest, RichFormShowsTheGradientBetweenRows) {
  QWidget window;
  auto* stack = new QVBoxLayout(&window);
  // Zero margins let the form fill the window, so window coordinates match the grabbed image.
  // Three sections guarantee a gap below the first card.
  stack->setContentsMargins(0, 0, 0, 0);
  auto* form = new GroupedForm(&window);
  stack->addWidget(form);
  for (int s = 0; s < 3; ++s) {
    auto* section = form->addSection(QStringLiteral("設定"));
    section->addRow(new TextLine(QStringLiteral("電源につないでいる間は、この PC を眠らせない")));
    section->addRow(new TextLine(QStringLiteral("ログインしたら自動で起動する")));
  }
  window.resize(560, 600);
  window.show();
  QApplication::processEvents();
  FormSection* first = form->widget()->findChildren<FormSection*>().at(0);
  FormSection* second = form->widget()->findChildren<FormSection*>().at(1);
  // A point in the gap between the first card and the second section.
  QPoint gap = first->card()->mapTo(&window, QPoint(first->card()->width() / 2, first->card()->height() + 6));
  ASSERT_LT(gap.y(), second->mapTo(&window, QPoint(0, 0)).y());
  QPoint inCard = first->card()->mapTo(&window, QPoint(first->card()->width() - 4, first->card()->height() / 2));

  QColor grey = grabbed(window).pixelColor(gap);
  EXPECT_EQ(grey, QApplication::palette().color(QPalette::Window));

  designStyleModifier(&window, true);
  QImage rich = grabbed(window);
  // The expected colour comes from painting the same gradient over a window-sized image and
  // reading the same point. Red and blue may differ by rounding of up to 3.
  QRadialGradient expected = themeBackground(QRectF(window.rect()));
  QColor between = rich.pixelColor(gap);
  EXPECT_TRUE(isDark(between)) << between.name().toStdString();
  EXPECT_NE(between, grey);
  // Not a flat fill: the gradient's own colour for that point, within rounding.
  QImage reference(window.size(), QImage::Format_ARGB32);
  // The temporary QPainter ends with this statement, so painting is finished before the pixel is
  // read.
  QPainter(&reference).fillRect(reference.rect(), expected);
  QColor want = reference.pixelColor(gap);
  EXPECT_NEAR(between.red(), want.red(), 3);
  EXPECT_NEAR(between.blue(), want.blue(), 3);
  // The card stays a little lighter than the gradient behind it.
  EXPECT_GT(rich.pixelColor(inCard).lightness(), between.lightness());
}

TEST_F(DesignStyleTest, IconTileKeepsItsProportions) {
  // Three sizes check that the radius and symbol scale with the tile, not with fixed pixels.
  for (double size : {22.0, 28.0, 64.0}) {
    IconTile tile("iphone", Theme::color(Theme::Named::gray), size);
    QImage image = drawnAlone(tile);
    ASSERT_EQ(image.width(), int(size));
    // Corners are cut by the 26 % radius: transparent at the very corner, filled at the radius.
    for (QPoint corner : {QPoint(0, 0), QPoint(int(size) - 1, 0), QPoint(0, int(size) - 1)})
      EXPECT_EQ(image.pixelColor(corner).alpha(), 0) << size;
    // For sizes 22, 28 and 64 this is pixel 5, 7 and 16. That is the centre of each corner's arc,
    // so it must be fully opaque.
    int inside = int(0.26 * size);
    EXPECT_EQ(image.pixelColor(inside, inside).alpha(), 255) << size;
    EXPECT_EQ(image.pixelColor(int(size) / 2, 1).alpha(), 255) << size;
    // The white symbol covers the middle but not the edge band (55 % of the edge).
    int white = 0, whiteOutside = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        QColor c = image.pixelColor(x, y);
        // A symbol pixel is fully opaque with lightness above 230, which excludes the grey fill
        // and antialiased edges.
        if (c.alpha() == 255 && c.lightness() > 230) {
          ++white;
          double dx = std::abs(x + 0.5 - size / 2), dy = std::abs(y + 0.5 - size / 2);
          // This is the larger distance of the pixel centre from the tile centre, per axis. For
          // size 64 the allowed band is 0.55 × 32 + 1 = 18.6 pixels, the extra pixel being slack
          // for antialiasing.
          if (std::max(dx, dy) > 0.55 * size / 2 + 1) ++whiteOutside;
        }
      }
    // The symbol must cover at least 3 % of the area, for example int(28 × 28 × 0.03) = 23 pixels.
    EXPECT_GT(white, int(size * size * 0.03)) << size;
    EXPECT_EQ(whiteOutside, 0) << size;
  }
}

TEST_F(DesignStyleTest, StatusPillLayout) {
  StatusPill pill(QStringLiteral("待機中"), Theme::color(Theme::Named::blue));
  QFontMetrics metrics(pill.font());
  // Width is 10 leading + 8 dot + 6 gap + text + 10 trailing. Height is the font height plus 8.
  EXPECT_EQ(pill.sizeHint().width(), 10 + 8 + 6 + metrics.horizontalAdvance(QStringLiteral("待機中")) + 10);
  EXPECT_EQ(pill.sizeHint().height(), metrics.height() + 8);
  pill.resize(pill.sizeHint());
  QImage image = drawnAlone(pill);
  // The dot, full colour, 10 from the leading edge; the capsule tinted at 15 %.
  QColor dot = image.pixelColor(14, image.height() / 2);
  EXPECT_EQ(dot, Theme::color(Theme::Named::blue));
  QColor tint = image.pixelColor(4, image.height() / 2);
  // A 15 % tint is alpha about 38, so 20 to 60 allows for blending without accepting a solid or
  // empty capsule.
  EXPECT_GT(tint.alpha(), 20);
  EXPECT_LT(tint.alpha(), 60);
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);  // capsule ends are round
}

// Every text the views draw, every character in the text font itself (never a fallback box).
TEST_F(DesignStyleTest, EveryCharacterResolvesInTheFontsUnderAnyLocale) {
  // The C locale takes away any language hint, so the font must cover Japanese by itself and not
  // through locale-driven fallback.
  setenv("LANG", "C", 1);
  setenv("LC_ALL", "C", 1);
  const char* texts[] = {
      "Lumenhaven", "接続中", "待機中", "許可が必要", "許可が必要です", " と接続中", "接続コード", "外出先から: 使えます",
      "外出先から: 準備中", "24時間以内に「", "」がありました", "ウインドウを開く", "終了", " fps・", " kbps",
      "接続", "新しい端末を登録", "接続コードの間違い", "受け付けを一時停止", "解除した端末からの接続", "無効な登録用コード",
      "停止中の接続を拒否", "30日たつと自動で消えます", "閉じる", "中継サーバー", "同じ Wi-Fi", "外から（IPv6）",
      "12月31日 23:59", "デザインを選んでください", "あとから設定でいつでも変えられます", "ノーマル", "リッチカラー",
      "デスクトップの設定に合わせて", "昼と夜で切り替わる", "見慣れた標準の色で", "すっきり見やすい", "夜空の紺に", "シャンパンゴールド", "ログインしたら自動で起動する",
      "システム設定の「ログイン項目」で Lumenhaven Host を許可してください", "設定できませんでした: ",
      "0123456789…"};
  QFont font = Theme::font(Theme::TextStyle::body);
  // QFontInfo reports the family actually matched, so this fails if the text family was
  // substituted.
  EXPECT_EQ(QFontInfo(font).family(), QString::fromUtf8(Theme::textFamily));
  QRawFont raw = QRawFont::fromFont(font);
  ASSERT_TRUE(raw.isValid());
  for (const char* text : texts)
    for (uint c : QString::fromUtf8(text).toUcs4()) EXPECT_TRUE(raw.supportsCharacter(c)) << text << " U+" << std::hex << c;

  ASSERT_TRUE(Symbols::available());
  QRawFont symbols = QRawFont::fromFont(Symbols::font(24));
  EXPECT_EQ(QFontInfo(Symbols::font(24)).family(), QString::fromUtf8(Symbols::family));
  for (std::string_view name : Symbols::names()) {
    QString glyph = Symbols::text(name);
    ASSERT_EQ(glyph.size(), 1) << name;  // a code point, never a ligature name
    EXPECT_TRUE(symbols.supportsCharacter(glyph.at(0))) << name;
  }
  // An unknown symbol name yields empty text rather than a placeholder glyph.
  EXPECT_TRUE(Symbols::text("no.such.symbol").isEmpty());
}

// Japanese forms: a kanji that Chinese faces draw differently comes out in the Japanese face.
TEST_F(DesignStyleTest, KanjiTakeJapaneseForms) {
  // Without the Chinese face the two drawings cannot differ, so the test is skipped rather than
  // failed.
  if (!QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC"))) GTEST_SKIP() << "no Chinese face";
  auto draw = [](const QFont& font) {
    TextLine line(QStringLiteral("直骨"), font);
    line.resize(100, 60);
    line.setAlignment(Qt::AlignCenter);
    return grabbed(line);
  };
  QFont chinese = Theme::font(40, QFont::Normal);
  chinese.setFamilies({QStringLiteral("Noto Sans CJK SC")});
  // Images are compared pixel for pixel. The theme's default must differ from the Chinese face and
  // match the Japanese one exactly.
  EXPECT_NE(draw(Theme::font(40, QFont::Normal)), draw(chinese));
  QFont japanese = Theme::font(40, QFont::Normal);
  japanese.setFamilies({QStringLiteral("Noto Sans CJK JP")});
  EXPECT_EQ(draw(Theme::font(40, QFont::Normal)), draw(japanese));
}

}  // namespace
