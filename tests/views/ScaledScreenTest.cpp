// At QT_SCALE_FACTOR 1.5 on a 1920 x 1080 screen with a 40-pixel panel along the bottom: the
// main window opens with its whole frame in the work area, and the quiet area (where the send
// rates change every second) is the rates' line on the screen in the X server's own pixels,
// following the window and the tray panel. Set LH_TEST_PICTURES to a folder to keep the pictures.
#include <cmath>

#include "app/views/Components.h"
#include "app/views/MenuBarPanel.h"
#include "app/views/StatusSections.h"
#include "platform/QuietArea.h"
#include "views/ScreenFitFixture.h"

using namespace LH;
using namespace LHTest;
using Kind = HostServer::Event::Kind;

namespace {

constexpr double scale = 1.5;

class ScaledScreenTest : public ScreenFitFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  static void SetUpTestSuite() { startServer({1920, 1080, "1.5", 40}); }
  void SetUp() override {
    ScreenFitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings().set("designStyle", GetParam());
  }

  static QRect quiet() {
    auto rects = QuietArea::shared()->get();
    if (rects.size() != 1) return {};
    return QRect(rects[0].x, rects[0].y, rects[0].width, rects[0].height);
  }
  // Where a widget of a window whose inside stands at `client` on the root shows, by the X
  // server's account of the window and the scale (whole pixels, outwards).
  static QRect onRoot(QWidget* widget, const QRect& client) {
    const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
    const int left = client.x() + int(std::floor(at.x() * scale)), top = client.y() + int(std::floor(at.y() * scale));
    const int right = client.x() + int(std::ceil((at.x() + widget->width()) * scale));
    const int bottom = client.y() + int(std::ceil((at.y() + widget->height()) * scale));
    return QRect(left, top, right - left, bottom - top);
  }
  // The quiet area covers the widget (a pixel of rounding aside) and little more.
  static bool covers(const QRect& quiet, const QRect& widget) {
    return quiet.contains(widget.adjusted(1, 1, -1, -1)) && widget.adjusted(-2, -2, 2, 2).contains(quiet);
  }
};

TEST_P(ScaledScreenTest, TheWindowFitsAboveThePanel) {
  ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), scale);
  expectWindowFits(std::string("scaled-screen-") + GetParam());
}

TEST_P(ScaledScreenTest, TheQuietAreaIsWhereTheSendRatesShow) {
  open();
  model->start();
  settle();
  ASSERT_TRUE(pumpUntil([&] { return viewable() && !frameOnRoot().isEmpty(); }));
  // No device, no rates on the screen.
  settle();
  EXPECT_TRUE(QuietArea::shared()->get().empty());

  model->handle({Kind::connected, 0, "iPhone"});
  stats.framesSent = 60;
  stats.bytesSent = 2'000'000;
  main->advance(1.0);
  settle();
  TextLine* rates = view().status().sendValue();
  ASSERT_TRUE(rates->isVisible());
  QRect expected;
  EXPECT_TRUE(pumpUntil([&] {
    settle();
    expected = onRoot(rates, clientOnRoot());
    return covers(quiet(), expected);
  })) << text(quiet()) << " for " << text(expected);
  keepPicture(screenPicture().copy(expected.adjusted(-40, -20, 40, 20)), std::string("quiet-area-") + GetParam());

  // The window moved by the manager (in the server's pixels).
  ASSERT_TRUE(run("xdotool windowmove " + std::to_string(window->winId()) + " 500 200"));
  EXPECT_TRUE(pumpUntil([&] {
    settle();
    expected = onRoot(rates, clientOnRoot());
    return clientOnRoot().topLeft() != QPoint(0, 0) && covers(quiet(), expected);
  })) << text(quiet()) << " for " << text(expected);

  // Scrolled out of the page: nothing of it shows.
  auto* bar = view().form()->verticalScrollBar();
  bar->setValue(bar->maximum());
  settle();
  EXPECT_TRUE(pumpUntil([&] {
    settle();
    return QuietArea::shared()->get().empty();
  })) << text(quiet());
  bar->setValue(0);

  // Hidden with the window; the tray panel's rates line counts the same way.
  window->close();
  EXPECT_TRUE(pumpUntil([&] {
    settle();
    return QuietArea::shared()->get().empty();
  })) << text(quiet());
  PanelPorts panelPorts;
  panelPorts.host.device = "iPhone";
  panelPorts.host.fps = 60;
  panelPorts.host.kbps = 4000;
  panelPorts.style.set(GetParam());
  MenuBarPanel panel(panelPorts.sources());
  panel.move(100, 100);
  panel.show();
  EXPECT_TRUE(pumpUntil([&] {
    settle();
    expected = onRoot(panel.rateLine(), clientOnRoot(&panel));
    return panel.isVisible() && covers(quiet(), expected);
  })) << text(quiet()) << " for " << text(expected);
  panel.hide();
  EXPECT_TRUE(pumpUntil([&] {
    settle();
    return QuietArea::shared()->get().empty();
  })) << text(quiet());
}

INSTANTIATE_TEST_SUITE_P(Styles, ScaledScreenTest, ::testing::Values("normal", "rich"));

}  // namespace
