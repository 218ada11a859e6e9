// Walking the main window with Tab in the rich style: every control the keyboard reaches shows
// that it has the focus, with a change of at least 3:1 against how it looks without it.
#include <QScrollArea>

#include "app/views/DeviceList.h"
#include "app/views/GroupedForm.h"
#include "views/MainWindowFixture.h"

using namespace LH;
using namespace LHTest;
using HKind = ConnectionHistory::Kind;

namespace {

// The strongest change between two pictures of the same place, as a contrast ratio.
double strongestChange(const QImage& a, const QImage& b) {
  double strongest = 1;
  for (int y = 0; y < std::min(a.height(), b.height()); ++y)
    for (int x = 0; x < std::min(a.width(), b.width()); ++x)
      if (a.pixel(x, y) != b.pixel(x, y))
        strongest = std::max(strongest, Theme::contrast(a.pixelColor(x, y), b.pixelColor(x, y)));
  return strongest;
}

class KeyboardFocusTest : public MainWindowFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    settings().set("designStyle", GetParam());
  }
  QString describe(QWidget* w) {
    return QString::fromUtf8(w->metaObject()->className()) + " " + w->accessibleName() + " " +
           (qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text() : QString());
  }
};

TEST_P(KeyboardFocusTest, EveryStopOfTheTabChainShowsTheFocus) {
  open();
  permissions->state.screen = false;  // the permission buttons join the chain
  model->start();
  main->advance(1.0);
  pair("iPhone", "dev-iphone");
  history->record(HKind::wrongCode, "端末", "同じ Wi-Fi");
  main->advance(1.0);
  settle();
  window->activateWindow();
  settle();

  std::vector<QWidget*> seen;
  for (int step = 0; step < 60; ++step) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(), Qt::Key_Tab);
    settle();
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    if (std::find(seen.begin(), seen.end(), focused) != seen.end()) break;
    seen.push_back(focused);
    if (focused->window() != window.get()) continue;

    const QRect around = QRect(focused->mapTo(window.get(), QPoint(0, 0)), focused->size()).adjusted(-4, -4, 4, 4);
    QImage withFocus = window->grab(around).toImage();
    focused->clearFocus();
    settle();
    QImage without = window->grab(around).toImage();
    focused->setFocus(Qt::TabFocusReason);
    settle();
    EXPECT_GE(strongestChange(withFocus, without), 3.0) << describe(focused).toStdString();
  }
  EXPECT_GE(seen.size(), 8u) << "the chain reaches the controls of every section";
}

INSTANTIATE_TEST_SUITE_P(Styles, KeyboardFocusTest, ::testing::Values("rich"));

}  // namespace
