/*
 * Tests CursorWatcher, which reads a FakeCursorSource and calls onChange with an encoded payload
 * when the picture or hot spot differs from the last one it remembered. The fixture creates and
 * destroys the watcher inside main->sync and collects payloads under a mutex, because count()
 * reads them from the test thread. start() sends the current cursor at once and then checks on a
 * timer, while stop() ends the timer and forgets the last key. The last test steps a
 * ManualMainThread by hand through several sessions.
 */
#include "session/CursorWatcher.h"

#include <gtest/gtest.h>

#include <mutex>

#include "fakes/FakeCursorSource.h"
#include "fakes/ManualMainThread.h"
#include "support/TestSupport.h"
#include "wire/Protocol.h"

using namespace LH;
using LHTest::FakeCursorSource;

namespace {

class CursorWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the hot-spot test below shows, 17×23 is the size and (4, 3) the hot spot.
    source->set(FakeCursorSource::picture(17, 23, 4, 3));
    main->sync([&] {
      watcher = std::make_unique<CursorWatcher>(source, *main);
      watcher->onChange = [this](const Bytes& b) {
        std::lock_guard g(lock);
        payloads.push_back(b);
      };
    });
  }
  void TearDown() override {
    main->sync([&] { watcher.reset(); });
  }
  size_t count() {
    std::lock_guard g(lock);
    return payloads.size();
  }
  void onMain(const std::function<void(CursorWatcher&)>& f) {
    main->sync([&] { f(*watcher); });
  }

  std::shared_ptr<FakeCursorSource> source = std::make_shared<FakeCursorSource>();
  std::shared_ptr<QueueMainThread> main = std::make_shared<QueueMainThread>();
  std::unique_ptr<CursorWatcher> watcher;
  std::mutex lock;
  std::vector<Bytes> payloads;
};

TEST_F(CursorWatcherTest, PayloadHoldsTheHotSpotTheSizeAndADoubledPNG) {
  onMain([](CursorWatcher& w) { w.check(); });
  ASSERT_EQ(count(), 1u);
  auto shape = LHTest::decodeCursorShape(payloads[0]);
  ASSERT_TRUE(shape);
  EXPECT_TRUE(LHTest::isShapeOf(*shape, 17, 23, 4, 3));
  const auto* png = &shape->png;
  // Each source pixel covers a 2×2 block.
  for (auto [x, y] : {std::pair{0, 0}, {33, 45}, {9, 14}, {10, 15}}) {
    const uint8_t* p = png->at(x, y);
    // The fake picture colours each source pixel by its coordinates: red is x times 10 and green
    // is y times 10.
    EXPECT_EQ(p[0], uint8_t(x / 2 * 10)) << x << "," << y;
    EXPECT_EQ(p[1], uint8_t(y / 2 * 10)) << x << "," << y;
    EXPECT_EQ(p[3], 255);
  }
}

TEST_F(CursorWatcherTest, OnlyAChangeOfPictureOrHotSpotIsSentAgain) {
  onMain([](CursorWatcher& w) {
    w.check();
    w.check();
  });
  EXPECT_EQ(count(), 1u);
  source->set(FakeCursorSource::picture(17, 23, 5, 3));  // the hot spot alone
  onMain([](CursorWatcher& w) { w.check(); });
  EXPECT_EQ(count(), 2u);
  // The fifth argument changes only the pixels; the size and hot spot stay the same.
  source->set(FakeCursorSource::picture(17, 23, 5, 3, 9));  // the picture alone
  onMain([](CursorWatcher& w) { w.check(); });
  EXPECT_EQ(count(), 3u);
}

TEST_F(CursorWatcherTest, StartSendsTheCurrentCursorAtOnceAndWatchesTenTimesASecond) {
  onMain([](CursorWatcher& w) { w.start(); });
  EXPECT_EQ(count(), 1u);  // before any tick
  source->set(FakeCursorSource::picture(8, 8, 0, 0));
  // The timer check, not another start, picks up the new picture.
  EXPECT_TRUE(LHTest::waitUntil([&] { return count() == 2; }));
  int before = source->reads;
  // Three more reads with no change must send nothing.
  EXPECT_TRUE(LHTest::waitUntil([&] { return source->reads >= before + 3; }));
  EXPECT_EQ(count(), 2u);
  // Stopped and started: the unchanged cursor is sent again.
  onMain([](CursorWatcher& w) {
    w.stop();
    EXPECT_FALSE(w.running());
    // stop() forgets the last key, so each of the two starts sends the current cursor again,
    // bringing the count from 2 to 4.
    EXPECT_FALSE(w.lastKey());
    w.start();
    w.start();  // replaces the timer rather than adding one
  });
  EXPECT_EQ(count(), 4u);
  onMain([](CursorWatcher& w) { w.stop(); });
  before = source->reads;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // No read in 300 ms shows that only one timer existed and stop() ended it.
  EXPECT_EQ(source->reads, before);
}

TEST_F(CursorWatcherTest, WithoutOnChangeChecksStillRememberTheCursor) {
  onMain([&](CursorWatcher& w) {
    w.onChange = nullptr;
    w.check();
    // key() is a static function of the image, so the test can compute the expected value.
    EXPECT_EQ(w.lastKey(), CursorWatcher::key(FakeCursorSource::picture(17, 23, 4, 3)));
  });
  EXPECT_EQ(count(), 0u);
}

TEST_F(CursorWatcherTest, NoCursorOrAnEmptyOneIsSkipped) {
  // No image, zero width, and a 4×4 picture with only 3 bytes of pixels are all ignored. None of
  // them sends a payload or sets lastKey.
  for (auto image : {std::optional<CursorImage>{}, std::optional<CursorImage>{CursorImage{0, 5, 0, 0, {}}},
                     std::optional<CursorImage>{CursorImage{4, 4, 0, 0, std::vector<uint8_t>(3)}}}) {
    source->set(image);
    onMain([](CursorWatcher& w) {
      w.check();
      EXPECT_FALSE(w.lastKey());
    });
  }
  EXPECT_EQ(count(), 0u);
}

}  // namespace

// Sessions one after another, as the session server runs them: each change during a session is
// sent once, at the next tick; each later start sends the cursor of that moment before any tick,
// whether it changed while the watch was stopped or not.
TEST(CursorWatcherSessions, EveryChangeAndEveryStartGiveTheCurrentCursor) {
  LHTest::ManualMainThread main;
  auto source = std::make_shared<FakeCursorSource>();
  CursorWatcher watcher(source, main);
  std::vector<int64_t> sent;  // the key of each payload's cursor
  // The key of the cursor the source shows at the moment of the callback.
  auto shown = [&] { return CursorWatcher::key(*source->current()); };
  watcher.onChange = [&](const Bytes&) { sent.push_back(shown()); };

  const CursorImage during[] = {FakeCursorSource::picture(17, 23, 4, 3), FakeCursorSource::picture(24, 24, 12, 12),
                                FakeCursorSource::picture(24, 24, 2, 20), FakeCursorSource::picture(16, 32, 1, 1, 9)};
  source->set(during[0]);
  watcher.start();
  for (size_t i = 1; i < std::size(during); ++i) {
    // Three unchanged intervals send nothing, then a single interval after the change sends it.
    main.advance(CursorWatcher::checkInterval * 3);  // unchanged ticks send nothing
    source->set(during[i]);
    main.advance(CursorWatcher::checkInterval);
  }
  ASSERT_EQ(sent.size(), std::size(during));
  for (size_t i = 0; i < std::size(during); ++i) EXPECT_EQ(sent[i], CursorWatcher::key(during[i])) << i;
  watcher.stop();

  // An empty entry leaves the cursor as it was while stopped, yet start() must still send it.
  const std::optional<CursorImage> later[] = {std::nullopt, FakeCursorSource::picture(20, 20, 10, 10, 3), std::nullopt};
  for (auto& next : later) {
    sent.clear();
    if (next) source->set(*next);
    // Time advanced while stopped runs no check, so nothing is sent before start().
    main.advance(1);
    watcher.start();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], shown());
    main.advance(1);
    // The tick after start sees the cursor it just sent and sends nothing.
    EXPECT_EQ(sent.size(), 1u);
    watcher.stop();
  }
}
