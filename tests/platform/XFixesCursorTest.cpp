// ctest-lock: xserver
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <mutex>

#include "fakes/FakeCursorSource.h"
#include "platform/linux/x11/XFixesCursorSource.h"
#include "session/CursorWatcher.h"
#include "support/RootCursor.h"
#include "support/TestSupport.h"
#include "wire/Protocol.h"

using namespace LH;

namespace {

// A core cursor of 17×23 with its hot spot at (4,3): red on top, blue below, the first column clear.
void setArrow(LHTest::RootCursors& cursors, X11Connection& x) {
  cursors.set(17, 23, 4, 3, 0xff0000, 0x0000ff);
  LHTest::RootCursors::warp(x);
}

class XFixesCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LHTest::env("DISPLAY").empty()) GTEST_SKIP() << "no X server";
    x = X11Connection::open();
    ASSERT_TRUE(x);
    source = XFixesCursorSource::open();
    ASSERT_TRUE(source) << "XFixes missing";
  }
  std::unique_ptr<X11Connection> x;
  std::shared_ptr<XFixesCursorSource> source;
};

TEST_F(XFixesCursorTest, ReadsTheCreatedCursorStraightRGBA) {
  LHTest::RootCursors cursors(*x);
  setArrow(cursors, *x);
  std::optional<CursorImage> image;
  ASSERT_TRUE(LHTest::waitUntil([&] {
    image = source->current();
    return image && image->width == 17;
  }));
  EXPECT_EQ(image->height, 23);
  EXPECT_EQ(image->hotX, 4);
  EXPECT_EQ(image->hotY, 3);
  auto px = [&](int x, int y) { return std::vector<uint8_t>(&image->rgba[(y * 17 + x) * 4], &image->rgba[(y * 17 + x) * 4 + 4]); };
  EXPECT_EQ(px(5, 2), (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(px(5, 20), (std::vector<uint8_t>{0, 0, 255, 255}));
  EXPECT_EQ(px(0, 5)[3], 0);
}

TEST_F(XFixesCursorTest, WatcherSendsTheFourFloatsAndADoubledPNGOnce) {
  LHTest::RootCursors cursors(*x);
  setArrow(cursors, *x);
  ASSERT_TRUE(LHTest::waitUntil([&] {
    auto image = source->current();
    return image && image->width == 17;
  }));
  auto main = std::make_shared<QueueMainThread>();
  std::mutex lock;
  std::vector<Bytes> payloads;
  std::unique_ptr<CursorWatcher> watcher;
  main->sync([&] {
    watcher = std::make_unique<CursorWatcher>(source, *main);
    watcher->onChange = [&](const Bytes& b) {
      std::lock_guard g(lock);
      payloads.push_back(b);
    };
    watcher->check();
    watcher->check();  // the same cursor twice
  });
  std::lock_guard g(lock);
  ASSERT_EQ(payloads.size(), 1u);
  auto shape = LHTest::decodeCursorShape(payloads[0]);
  ASSERT_TRUE(shape);
  EXPECT_TRUE(LHTest::isShapeOf(*shape, 17, 23, 4, 3));
  const auto* png = &shape->png;
  EXPECT_EQ(png->at(10, 4)[0], 255);
  EXPECT_EQ(png->at(10, 40)[2], 255);
  EXPECT_EQ(png->at(1, 10)[3], 0);
  main->sync([&] { watcher.reset(); });
}

// The server refuses everyone but the client in its slot the cursor of a client that has quit
// (xsetroot and the like): the source still reads it, also when clients below that slot have
// quit since and a fresh connection would land lower.
class DepartedMakerTest : public XFixesCursorTest, public ::testing::WithParamInterface<int> {};

TEST_P(DepartedMakerTest, TheCursorOfAClientThatQuitIsStillRead) {
  LHTest::RootCursors reset(*x);  // puts the root's cursor back to none at the end
  LHTest::RootCursors::warp(*x);
  std::vector<std::unique_ptr<X11Connection>> below;
  for (int i = 0; i < GetParam(); ++i) below.push_back(X11Connection::open());
  {
    auto maker = X11Connection::open();
    ASSERT_TRUE(maker);
    LHTest::RootCursors made(*maker);
    made.set(19, 21, 6, 5, 0x00ff00, 0xff00ff);
    ASSERT_TRUE(LHTest::waitUntil([&] {
      auto shown = LHTest::RootCursors::shown(*x);
      return shown && shown->width == 19 && shown->height == 21;
    }));
    made.keepOnRoot();
  }
  below.clear();
  // Its maker gone, the picture is out of reach for connections that were already there.
  ASSERT_TRUE(LHTest::waitUntil([&] { return !LHTest::RootCursors::shown(*x); }));
  for (int look = 0; look < 3; ++look) {
    SCOPED_TRACE(look);
    auto image = source->current();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 19);
    EXPECT_EQ(image->height, 21);
    EXPECT_EQ(image->hotX, 6);
    EXPECT_EQ(image->hotY, 5);
    EXPECT_EQ(image->rgba[(2 * 19 + 5) * 4 + 1], 255);  // green on top
  }
}

INSTANTIATE_TEST_SUITE_P(LowerSlotsFreed, DepartedMakerTest, ::testing::Values(0, 3));

TEST(StraightRGBA, UndoesPremultipliedAlpha) {
  const uint32_t argb[] = {0xff102030, 0x80400000, 0x00000000, 0x40404040, 0x10ffffff};
  auto out = straightRGBA(argb, 5);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xff,  //
                                       0x80, 0, 0, 0x80,        // half red over half alpha: full red
                                       0, 0, 0, 0,              //
                                       0xff, 0xff, 0xff, 0x40,  //
                                       0xff, 0xff, 0xff, 0x10}));  // out-of-range premultiplied values clamp
}

}  // namespace
