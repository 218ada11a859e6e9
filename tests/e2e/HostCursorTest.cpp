// ctest-lock: xserver
// Cursor shapes of the real host on Xvfb: the root window's cursor is changed as a desktop
// changes it, XFixes confirms each change, and the project's QUIC client counts what it is sent.
// The cursor's maker either stays connected or quits once the cursor shows, as xsetroot does: the
// server then refuses the picture to the clients that were already there, the host among them.
#include <gtest/gtest.h>

#include <memory>

#include "fakes/FakeCursorSource.h"
#include "support/HostFixture.h"
#include "support/RootCursor.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

struct Shape {
  int width, height, hotX, hotY;
  uint32_t top, bottom;
};

class HostCursorTest : public HostFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
    x = X11Connection::open();
    ASSERT_TRUE(x);
    cursors = std::make_unique<RootCursors>(*x);
    RootCursors::warp(*x);  // over the root, so its cursor is the one shown
    ASSERT_NO_FATAL_FAILURE(startHost());
  }
  void TearDown() override {
    HostFixture::TearDown();
    cursors.reset();
  }

  bool makerQuits() const { return GetParam(); }

  // Makes `s` the root's cursor and waits until XFixes shows it as a new cursor; then its maker
  // quits when the case says so.
  void show(const Shape& s) {
    auto before = RootCursors::shown(*x);
    std::unique_ptr<X11Connection> makerX = makerQuits() ? X11Connection::open() : nullptr;
    std::unique_ptr<RootCursors> maker = makerX ? std::make_unique<RootCursors>(*makerX) : nullptr;
    (maker ? *maker : *cursors)
        .set(uint16_t(s.width), uint16_t(s.height), uint16_t(s.hotX), uint16_t(s.hotY), s.top, s.bottom);
    if (maker) maker->keepOnRoot();
    std::optional<RootCursors::Shown> now;
    ASSERT_TRUE(waitUntil(
        [&] {
          now = RootCursors::shown(*x);
          return now && (!before || now->serial != before->serial) && now->width == s.width &&
                 now->height == s.height && now->hotX == s.hotX && now->hotY == s.hotY;
        },
        5s));
  }

  ClientSession cursorSession() {
    std::string failure;
    auto s = helloSession(*host, helloJson(HostProcess::code, "テスト端末", "dev-1", {{"cursorShapes", true}}),
                          "127.0.0.1", &failure);
    EXPECT_TRUE(s.ok()) << failure << s.ack.dump();
    return s;
  }

  // The next cursorShape the client gets is `s`: its hot spot, size and the colours of its halves.
  static ::testing::AssertionResult nextShapeIs(QuicTestClient& client, const Shape& s) {
    auto f = client.waitFor(MessageType::cursorShape, 10s);
    if (!f) return ::testing::AssertionFailure() << "no cursorShape";
    auto shape = decodeCursorShape(f->payload);
    if (!shape) return ::testing::AssertionFailure() << "the payload does not decode";
    if (!isShapeOf(*shape, s.width, s.height, s.hotX, s.hotY))
      return ::testing::AssertionFailure() << "got " << shape->width << "x" << shape->height << " hot "
                                           << shape->hotX * shape->width << "," << shape->hotY * shape->height
                                           << ", PNG " << shape->png.width << "x" << shape->png.height;
    const auto* png = &shape->png;
    auto rgb = [](const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; };
    if (rgb(png->at(4, 0)) != s.top || rgb(png->at(4, png->height - 1)) != s.bottom)
      return ::testing::AssertionFailure() << "other colours: " << std::hex << rgb(png->at(4, 0)) << " "
                                           << rgb(png->at(4, png->height - 1));
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<X11Connection> x;
  std::unique_ptr<RootCursors> cursors;
};

// Each change of picture or hot spot during a session is sent once; every later session gets the
// pointer as it is at its start, with no pointer motion in between.
TEST_P(HostCursorTest, EveryChangeIsSentAndEverySessionStartsWithTheCurrentCursor) {
  const Shape shapes[] = {
      {17, 23, 4, 3, 0xff0000, 0x0000ff},
      {24, 24, 12, 12, 0x00ff00, 0xffffff},
      {24, 24, 2, 20, 0x00ff00, 0xffffff},  // the hot spot alone
      {16, 32, 1, 1, 0xffff00, 0x000000},
  };
  ASSERT_NO_FATAL_FAILURE(show(shapes[0]));
  auto first = cursorSession();
  ASSERT_TRUE(first.client);
  EXPECT_TRUE(nextShapeIs(*first.client, shapes[0]));
  for (size_t i = 1; i < std::size(shapes); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(show(shapes[i]));
    EXPECT_TRUE(nextShapeIs(*first.client, shapes[i]));
  }
  first.client->close();

  const Shape later[] = {shapes[3], {20, 20, 10, 10, 0x00ffff, 0xff00ff}, shapes[0]};
  for (size_t i = 0; i < std::size(later); ++i) {
    SCOPED_TRACE("session " + std::to_string(i + 2));
    if (i > 0) {
      ASSERT_NO_FATAL_FAILURE(show(later[i]));
    }
    auto s = cursorSession();
    ASSERT_TRUE(s.client);
    EXPECT_TRUE(nextShapeIs(*s.client, later[i]));
    s.client->close();
  }
}

INSTANTIATE_TEST_SUITE_P(Maker, HostCursorTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "QuitsAfterSetting" : "StaysConnected"; });

}  // namespace
