// The history row and the history list over a history that changes while they are open.
#include <gtest/gtest.h>

#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "app/views/DesignStyle.h"
#include "app/views/HistoryViews.h"
#include "app/views/Symbols.h"
#include "base/Settings.h"
#include "base/Unicode.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

// Each test starts the view application first and gets a fresh FakeHistory, which the list tests
// fill and change while the list is open.
class HistoryViewsTest : public ::testing::Test {
 protected:
  void SetUp() override { viewApp(); }
  FakeHistory history;
};

TEST_F(HistoryViewsTest, EachKindHasItsSymbolColourAndTitle) {
  const QColor green = Theme::color(Theme::Named::green), blue = Theme::color(Theme::Named::blue),
               orange = Theme::color(Theme::Named::orange);
  // In this table every warning kind is orange and only the two kinds that are not warnings have
  // other colours. Several kinds share a symbol name, so the title is what tells the cases apart.
  struct Case {
    HistoryKind kind;
    const char* symbol;
    QColor color;
    const char* title;
    bool warning;
  } cases[] = {
      {HistoryKind::connected, "checkmark.circle.fill", green, "接続", false},
      {HistoryKind::registered, "plus.circle.fill", blue, "新しい端末を登録", false},
      {HistoryKind::wrongCode, "exclamationmark.triangle.fill", orange, "接続コードの間違い", true},
      {HistoryKind::locked, "hand.raised.fill", orange, "受け付けを一時停止", true},
      {HistoryKind::revoked, "xmark.octagon.fill", orange, "解除した端末からの接続", true},
      {HistoryKind::badInvite, "exclamationmark.triangle.fill", orange, "無効な登録用コード", true},
      {HistoryKind::lockedOut, "hand.raised.fill", orange, "停止中の接続を拒否", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(historySymbol(c.kind), c.symbol);
    // Each symbol name must map to a code point other than 0 in Symbols.
    EXPECT_NE(Symbols::codePoint(historySymbol(c.kind)), 0u);
    // The title is streamed on failure because a colour alone does not show which case failed.
    EXPECT_EQ(historyColor(c.kind), c.color) << c.title;
    EXPECT_EQ(historyTitle(c.kind), c.title);
    EXPECT_EQ(isWarning(c.kind), c.warning) << c.title;
  }
}

// The headline is the title, then "・" and the device text when that text is not empty. The route,
// which is the last field, never appears.
TEST_F(HistoryViewsTest, HeadlineAddsTheDeviceUnlessEmpty) {
  EXPECT_EQ(historyHeadline({"A", 0, HistoryKind::wrongCode, "iPhone（ID ab12）", "外から・203.0.113.9"}),
            QStringLiteral("接続コードの間違い・iPhone（ID ab12）"));
  // An empty device text gives the bare title with no trailing separator.
  EXPECT_EQ(historyHeadline({"A", 0, HistoryKind::connected, "", "中継サーバー"}), QStringLiteral("接続"));
  // Peer text stays literal.
  EXPECT_EQ(historyHeadline({"A", 0, HistoryKind::connected, "<b>x</b>", ""}), QStringLiteral("接続・<b>x</b>"));
}

TEST_F(HistoryViewsTest, DateIsJapaneseWhateverTheLocale) {
  // Fixing TZ to UTC and calling tzset makes the expected hour the same on every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // LANG and LC_ALL are both switched over three locales, so formatting that depends on the locale
  // would give a different string.
  for (const char* lang : {"C", "en_US.UTF-8", "de_DE.UTF-8"}) {
    setenv("LANG", lang, 1);
    setenv("LC_ALL", lang, 1);
    // 2026-03-04 15:07:09 UTC
    EXPECT_EQ(historyDate(1772636829), QStringLiteral("3月4日 15:07")) << lang;
  }
}

// A wrong code in orange with the triangle, title with the device, route and time in the
// secondary colour; drawn row pixels, no reference images.
TEST_F(HistoryViewsTest, RowDrawsGlyphInKindColourAndEveryPart) {
  HistoryRow row({"A", 1772636829, HistoryKind::wrongCode, "iPhone", "外から・203.0.113.9"});
  // The row is drawn alone at 480 wide and at its fixed row height.
  row.resize(480, HistoryRow::rowHeight());
  QImage image = drawnAlone(row);
  const QColor orange = Theme::color(Theme::Named::orange);
  // A pixel counts as orange when its alpha is over 200 and each channel is within 8 of the theme
  // orange. Orange left of x 20 is the glyph, and orange anywhere else is stray. Ink counts every
  // pixel with alpha over 100 from x 30 on, where the texts are.
  int glyph = 0, strayOrange = 0, ink = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      bool isOrange = c.alpha() > 200 && std::abs(c.red() - orange.red()) < 8 && std::abs(c.green() - orange.green()) < 8 &&
                      std::abs(c.blue() - orange.blue()) < 8;
      if (isOrange) (x < 20 ? glyph : strayOrange)++;
      if (x >= 30 && c.alpha() > 100) ++ink;
    }
  EXPECT_GT(glyph, 20);         // the glyph, in the 20-wide column
  EXPECT_EQ(strayOrange, 0);    // nothing else orange
  EXPECT_GT(ink, 200);          // the texts
  // The time sits at the trailing edge.
  int rightmost = 0;
  // The scan finds the rightmost drawn pixel. A value over 470 in a 480-wide row means the time
  // text ends within 10 pixels of the trailing edge.
  for (int x = 0; x < image.width(); ++x)
    for (int y = 0; y < image.height(); ++y)
      if (image.pixelColor(x, y).alpha() > 100) rightmost = std::max(rightmost, x);
  EXPECT_GT(rightmost, 470);
}

TEST_F(HistoryViewsTest, ListShowsEveryEntryInAFixedScrollingSheet) {
  history.fill(2000, 1772636829);
  HistoryList list(history);
  list.show();
  QApplication::processEvents();
  // The sheet keeps its 520 by 480 size however many entries there are.
  EXPECT_EQ(list.size(), QSize(520, 480));
  EXPECT_EQ(list.list()->model()->rowCount(), 2000);
  EXPECT_TRUE(list.list()->verticalScrollBar()->isVisible());
  // With 2000 rows the scroll range must exceed 950 row heights. This fails if the rows are
  // collapsed or only a part of them is laid out.
  EXPECT_GT(list.list()->verticalScrollBar()->maximum(), 1900 * HistoryRow::rowHeight() / 2);
  // One list view over every entry: no widget per row.
  EXPECT_LT(list.findChildren<QWidget*>().size(), 30);
  // Scrolling to the last of the 2000 rows must bring it into the viewport.
  QModelIndex last = list.list()->model()->index(1999, 0);
  list.list()->scrollTo(last);
  QApplication::processEvents();
  EXPECT_TRUE(list.list()->viewport()->rect().intersects(list.list()->visualRect(last)));
}

TEST_F(HistoryViewsTest, ListFollowsTheHistoryWhileOpen) {
  history.fill(30, 1772636829);
  HistoryList list(history);
  list.show();
  QApplication::processEvents();
  auto* view = list.list();
  // The spies are attached after the list is shown, so the first load is not counted.
  QSignalSpy inserted(view->model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy reset(view->model(), &QAbstractItemModel::modelReset);

  // A new record arrives as a single insertion with no reset, and it becomes row 0. Its first 11
  // characters are the 9-character title, the "・" separator and the "n" of "new".
  history.record(HistoryKind::wrongCode, "new", "同じ Wi-Fi・192.168.1.9", 1772640000);
  EXPECT_EQ(view->model()->rowCount(), 31);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(reset.count(), 0);
  EXPECT_EQ(view->model()->data(view->model()->index(0, 0), Qt::DisplayRole).toString().left(11),
            QStringLiteral("接続コードの間違い・n"));

  // A record that also drops the oldest (the count limit) is an insertion and a removal.
  QSignalSpy removed(view->model(), &QAbstractItemModel::rowsRemoved);
  // Dropping the oldest entry before recording mimics the count limit. The row count stays at 31,
  // with one removal and still no reset.
  history.entries.pop_back();
  history.record(HistoryKind::connected, "x", "r", 1772640100);
  EXPECT_EQ(view->model()->rowCount(), 31);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(reset.count(), 0);

  // After clear and fill, the row count follows the history; which signals carry the change is not
  // checked.
  history.clear();
  EXPECT_EQ(view->model()->rowCount(), 0);
  history.fill(3, 1772640200);
  EXPECT_EQ(view->model()->rowCount(), 3);
}

TEST_F(HistoryViewsTest, ReturnAndTheButtonClose) {
  history.fill(3, 1772636829);
  // Each way of closing gets its own list. Return reaches the close button because it is the
  // default button, and either way emits accepted once and hides the dialog.
  for (bool byKey : {true, false}) {
    HistoryList list(history);
    list.show();
    QApplication::processEvents();
    QSignalSpy accepted(&list, &QDialog::accepted);
    EXPECT_TRUE(list.closeButton()->isDefault());
    EXPECT_EQ(list.closeButton()->text(), QStringLiteral("閉じる"));
    if (byKey)
      QTest::keyClick(&list, Qt::Key_Return);
    else
      QTest::mouseClick(list.closeButton(), Qt::LeftButton);
    EXPECT_EQ(accepted.count(), 1) << byKey;
    EXPECT_FALSE(list.isVisible());
  }
}

TEST_F(HistoryViewsTest, RichListShowsTheGradientBehindRows) {
  TempDir dir;
  // The settings file lives in a temporary folder, so the style starts from its default. The list
  // is given that style setting.
  Settings settings(dir / "settings.json");
  StyleSetting style(settings);
  history.fill(3, 1772636829);
  HistoryList list(history, &style);
  list.show();
  QApplication::processEvents();
  // This point lies below the three rows, so only the background is sampled there.
  QPoint empty(260, 400);  // below the three rows
  QColor normal = grabbed(list).pixelColor(empty);
  EXPECT_FALSE(isDark(normal));
  // Setting the style to rich on the open list must turn that background dark without reopening
  // the list.
  style.set("rich");
  QColor rich = grabbed(list).pixelColor(empty);
  EXPECT_TRUE(isDark(rich)) << rich.name().toStdString();
  // The gradient from themeBackground is painted over the list's whole rect as a reference. The
  // sampled blue channel must match it within 3.
  QImage reference(list.size(), QImage::Format_ARGB32);
  QPainter(&reference).fillRect(reference.rect(), themeBackground(QRectF(list.rect())));
  EXPECT_NEAR(rich.blue(), reference.pixelColor(empty).blue(), 3);
}

}  // namespace
