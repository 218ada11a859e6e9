// On a 1024 x 768 screen with a 40-pixel panel along the bottom, the main window opens with its
// whole frame in the work area, and its last rows scroll into view above the panel.
// Set LH_TEST_PICTURES to a folder to keep the pictures.
#include "views/ScreenFitFixture.h"

using namespace LH;
using namespace LHTest;

namespace {

class SmallScreenTest : public ScreenFitFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  static void SetUpTestSuite() { startServer({1024, 768, "1", 40}); }
  void SetUp() override {
    ScreenFitFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    settings().set("designStyle", GetParam());
  }
};

TEST_P(SmallScreenTest, TheWindowFitsAboveThePanel) {
  expectWindowFits(std::string("small-screen-") + GetParam());
}

// Once placed, the window is the user's to move, also partly off the screen.
TEST_P(SmallScreenTest, ALaterMoveStays) {
  expectWindowFits(std::string("small-screen-moved-") + GetParam());
  ASSERT_TRUE(run("xdotool windowmove " + std::to_string(window->winId()) + " 700 400"));
  EXPECT_TRUE(pumpUntil([&] { return clientOnRoot().topLeft() == QPoint(700, 400); })) << text(clientOnRoot());
  pumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(clientOnRoot().topLeft(), QPoint(700, 400)) << text(clientOnRoot());
}

INSTANTIATE_TEST_SUITE_P(Styles, SmallScreenTest, ::testing::Values("normal", "rich"));

}  // namespace
