#include "streaming/ScreenStreamer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <future>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "fakes/FakeScreenCapture.h"
#include "streaming/StreamDecoder.h"
#include "streaming/TestPattern.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace std::chrono_literals;

namespace {

struct Received {
  MessageType type;
  Bytes payload;
  int64_t run = 0;
};

class StreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    streamer = ScreenStreamer::create(capture, &settings);
    streamer->onMessage = [this](int64_t run, MessageType type, const Bytes& payload) {
      std::lock_guard lock(mutex);
      got.push_back({type, payload, run});
      if (type == MessageType::videoFrame) ++inFlight;
    };
    streamer->isCongested = [this] { return limitInFlight && inFlight >= 2; };
    streamer->onError = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      errors.push_back(text);
    };
  }
  void TearDown() override {
    if (!streamer) return;
    streamer->stop();
    streamer.reset();
  }

  std::vector<Received> messages() {
    std::lock_guard lock(mutex);
    return got;
  }
  std::vector<Bytes> frames() {
    std::vector<Bytes> result;
    for (auto& m : messages())
      if (m.type == MessageType::videoFrame) result.push_back(m.payload);
    return result;
  }
  size_t frameCount() { return frames().size(); }
  // Waits until the streamer's queue has handled everything handed to it so far.
  void settle() { streamer->queue().sync([] {}); }
  // One complete picture, handled before the next one arrives.
  void picture(uint8_t luma) {
    ASSERT_TRUE(capture->deliverPicture(luma));
    settle();
  }

  LHTest::TempHome home;
  LHTest::TempDir dir;
  Settings settings{dir / "settings.json"};
  std::shared_ptr<LHTest::FakeScreenCapture> capture = std::make_shared<LHTest::FakeScreenCapture>();
  std::shared_ptr<ScreenStreamer> streamer;
  std::mutex mutex;
  std::vector<Received> got;
  std::vector<std::string> errors;
  std::atomic<int> inFlight{0};
  bool limitInFlight = false;
};

}  // namespace

// MARK: sizes and payloads

struct SizeCase {
  int64_t pw, ph;
  Quality quality;
  int64_t clientLong, clientShort;
  int width, height;
};

TEST(CaptureSizeTest, Table) {
  const SizeCase cases[] = {
      {2880, 1800, Quality::balanced, 2532, 1170, 1590, 994},  // the worked example
      {2880, 1800, Quality::balanced, 320, 240, 490, 306},     // small clients count as 640x360
      {2880, 1800, Quality::balanced, 0, 0, 490, 306},         // zero clamps to 1, then 640x360
      {2880, 1800, Quality::high, 100000, 100000, 2880, 1800}, // huge clamps to 16384: scale 1
      {1001, 601, Quality::high, 2532, 1170, 1000, 600},       // smaller display: own size, even
      {2880, 1800, Quality::saver, 2532, 1170, 1122, 702},
      {1280, 800, qualityFromWire(7), 2532, 1170, 1280, 800},  // unknown quality byte: balanced
      {2880, 1800, qualityFromWire(-1), 2532, 1170, 1590, 994},
  };
  for (const auto& c : cases) {
    auto [w, h] = ScreenStreamer::captureSize(c.pw, c.ph, c.quality, c.clientLong, c.clientShort);
    EXPECT_EQ(w, c.width) << c.pw << "x" << c.ph << " client " << c.clientLong;
    EXPECT_EQ(h, c.height) << c.pw << "x" << c.ph << " client " << c.clientLong;
  }
}

TEST(VideoPayloadTest, FormatAndFrameLayouts) {
  EXPECT_EQ(ScreenStreamer::videoFormatPayload({}), Bytes{0});
  EXPECT_EQ(ScreenStreamer::videoFormatPayload({{0x40, 0x01}, {0x42}}), (Bytes{2, 0, 2, 0x40, 0x01, 0, 1, 0x42}));
  Bytes frame = ScreenStreamer::videoFramePayload(true, 0x0102030405060708ull, {0, 0, 0, 1, 0x26});
  EXPECT_EQ(frame, (Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0x26}));
  EXPECT_EQ(ScreenStreamer::videoFramePayload(false, 0, {}).size(), 9u);
}

// MARK: rate control

TEST(RateControlTest, FallsFastAndRecoversSlowly) {
  int64_t rate = 4'000'000, calm = 0;
  std::vector<int64_t> seen;
  for (int congested : {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) {
    if (auto next = RateControl::step(rate, 4'000'000, congested, calm)) rate = *next;
    seen.push_back(rate);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{2'800'000, 1'959'999, 1'371'999, 1'371'999, 1'371'999, 1'577'798, 1'814'467,
                                        2'086'637, 2'399'632, 2'759'576, 3'173'512, 3'649'538, 4'000'000, 4'000'000,
                                        4'000'000}));
  EXPECT_EQ(calm, 12);  // keeps counting at the ceiling
}

TEST(RateControlTest, FloorHoldsWithoutAChange) {
  int64_t calm = 5;
  EXPECT_EQ(RateControl::step(300'000, 1'200'000, 2, calm), std::optional<int64_t>(250'000));
  EXPECT_EQ(calm, 0);
  EXPECT_EQ(RateControl::step(250'000, 1'200'000, 1, calm), std::nullopt);
}

// MARK: the streamer

TEST_F(StreamerTest, DisplayInfoThenFormatThenDecodableFrames) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 2532, 1170));
  EXPECT_EQ(capture->startedDisplay, 7u);
  EXPECT_EQ(capture->startedConfig.width, 1280);
  EXPECT_EQ(capture->startedConfig.height, 800);
  EXPECT_NEAR(capture->startedConfig.minInterval, 1.0 / 60, 1e-9);
  EXPECT_EQ(capture->startedConfig.queueDepth, 4);
  for (int i = 0; i < 5; ++i) picture(uint8_t(40 + 30 * i));
  settle();
  // Stopped, so a refinement pass cannot land between reading the messages and the stats.
  streamer->stop();
  auto all = messages();
  ASSERT_GE(all.size(), 7u);
  EXPECT_EQ(all[0].type, MessageType::displayInfo);
  auto info = Json::parse(toString(all[0].payload));
  EXPECT_EQ(info, (Json{{"videoWidth", 1280}, {"videoHeight", 800}}));
  EXPECT_EQ(all[1].type, MessageType::videoFormat);
  LHTest::StreamDecoder decoder;
  ASSERT_TRUE(decoder.setFormat(all[1].payload));
  uint64_t lastPts = 0;
  int formats = 0;
  for (size_t i = 2; i < all.size(); ++i) {
    if (all[i].type == MessageType::videoFormat) ++formats;
    if (all[i].type != MessageType::videoFrame) continue;
    ASSERT_GE(all[i].payload.size(), 9u);
    EXPECT_EQ(all[i].payload[0], i == 2 ? 1 : 0);
    uint64_t pts = 0;
    for (int k = 1; k <= 8; ++k) pts = pts << 8 | all[i].payload[k];
    EXPECT_GT(pts, lastPts);
    lastPts = pts;
    ASSERT_TRUE(decoder.decode(all[i].payload)) << decoder.error();
  }
  EXPECT_EQ(formats, 0);
  ASSERT_TRUE(decoder.flush());
  // One frame a picture; on a loaded machine the still refinement may add a pass when the
  // pictures come more than its 250 ms apart.
  EXPECT_GE(decoder.decoded(), 5);
  EXPECT_EQ(decoder.width(), 1280);
  EXPECT_EQ(decoder.height(), 800);
  auto stats = streamer->stats();
  EXPECT_EQ(stats.framesSent, decoder.decoded());
  int64_t bytes = 0;
  for (auto& f : frames()) bytes += int64_t(f.size());
  EXPECT_EQ(stats.bytesSent, bytes);
  EXPECT_EQ(stats.bitrate, 0);
}

TEST_F(StreamerTest, TwoFramesInFlightSkipAndTheLatestFollowsRelief) {
  limitInFlight = true;
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  picture(20);
  picture(60);
  picture(100);  // skipped: two in flight
  picture(200);  // skipped too, and now the newest
  settle();
  EXPECT_EQ(frameCount(), 2u);
  EXPECT_EQ(streamer->stats().framesSkipped, 2);
  --inFlight;  // one frame completes
  streamer->refreshIfPending();
  settle();
  auto sent = frames();
  ASSERT_EQ(sent.size(), 3u);
  LHTest::StreamDecoder decoder;
  decoder.setFormat(messages()[1].payload);
  for (auto& f : sent) ASSERT_TRUE(decoder.decode(f)) << decoder.error();
  ASSERT_TRUE(decoder.flush());
  ASSERT_EQ(decoder.decoded(), 3);
  double sum = 0;
  for (auto v : decoder.luma()) sum += v;
  EXPECT_NEAR(sum / double(decoder.luma().size()), 200, 3);  // the last picture, not the one in between
  streamer->refreshIfPending();  // nothing pending any more
  settle();
  EXPECT_EQ(frameCount(), 3u);
}

// Samples that pile up behind a slow encode are all counted, but only the newest is encoded.
TEST_F(StreamerTest, SamplesQueuedBehindAnEncodeKeepOnlyTheNewest) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  streamer->queue().post([released] { released.wait(); });
  for (uint8_t luma : {30, 90, 150, 210}) ASSERT_TRUE(capture->deliverPicture(luma));
  capture->deliver(CaptureSample{FrameStatus::idle, nullptr});
  release.set_value();
  settle();
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(streamer->stats().framesSkipped, 4);
  LHTest::StreamDecoder decoder;
  decoder.setFormat(messages()[1].payload);
  ASSERT_TRUE(decoder.decode(sent[0])) << decoder.error();
  ASSERT_TRUE(decoder.flush());
  EXPECT_NEAR(decoder.luma()[1000], 210, 3);
}

TEST_F(StreamerTest, RequestedKeyFrame) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  streamer->requestKeyframe();  // nothing captured yet: nothing to encode
  settle();
  EXPECT_EQ(frameCount(), 0u);
  picture(50);
  picture(90);
  settle();
  streamer->requestKeyframe();
  settle();
  auto sent = frames();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0][0], 1);
  EXPECT_EQ(sent[1][0], 0);
  EXPECT_EQ(sent[2][0], 1);
  int formats = 0;
  for (auto& m : messages()) formats += m.type == MessageType::videoFormat;
  EXPECT_EQ(formats, 1);  // same parameter sets: announced once
}

TEST_F(StreamerTest, IdleAndUnknownSamplesAreNotEncoded) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  streamer->lastCallback = 0;
  capture->deliver(CaptureSample{FrameStatus::idle, nullptr});
  capture->deliver(CaptureSample{FrameStatus::complete, nullptr});
  capture->deliver(CaptureSample{std::nullopt, nullptr});
  settle();
  EXPECT_GT(streamer->lastCallback.load(), 0);  // idle samples still count as callbacks
  EXPECT_EQ(frameCount(), 0u);
  EXPECT_EQ(streamer->stats().framesSkipped, 2);  // the status-less one is not counted
}

TEST_F(StreamerTest, StillScreenStopsAfterTheRefinementPasses) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  picture(128);
  // One picture, then six refinement passes 250 ms apart.
  ASSERT_TRUE(LHTest::waitUntil([&] { return frameCount() >= 7; }, 10s));
  std::this_thread::sleep_for(1s);  // nothing further may come
  EXPECT_EQ(frameCount(), 7u);
  LHTest::StreamDecoder decoder;
  decoder.setFormat(messages()[1].payload);
  for (auto& f : frames()) ASSERT_TRUE(decoder.decode(f)) << decoder.error();
}

TEST_F(StreamerTest, MovingScreenGetsNoRefinement) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  for (int i = 0; i < 10; ++i) {
    picture(uint8_t(i * 20));
    std::this_thread::sleep_for(100ms);
  }
  settle();
  // Under a loaded machine a gap may exceed 250 ms and let a pass in; normally none runs.
  EXPECT_LE(frameCount(), 12u);
  EXPECT_GE(frameCount(), 10u);
}

TEST_F(StreamerTest, VanishedDisplayFallsBackToTheMainDisplay) {
  capture->list = {{7, 1280, 800}, {9, 640, 480}};
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800, 42u));
  EXPECT_EQ(capture->lookups, 20);
  EXPECT_EQ(capture->startedDisplay, 7u);
  capture->main = std::nullopt;  // no main display either: the first one
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800, 42u));
  EXPECT_EQ(capture->startedDisplay, 7u);
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800, 9u));
  EXPECT_EQ(capture->startedDisplay, 9u);
  EXPECT_EQ(capture->startedConfig.width, 640);
}

TEST_F(StreamerTest, NoDisplayAtAll) {
  capture->list.clear();
  capture->main = std::nullopt;
  auto error = streamer->start(Quality::balanced, 1280, 800);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "LH");
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->description, "画面が見つかりません");
  EXPECT_EQ(HevcEncoder::live(), 0);
}

// x265 refuses pictures narrower than 32 pixels: the start fails with the encoder's status.
TEST_F(StreamerTest, EncoderThatCannotBeMadeFailsTheStart) {
  capture->list = {{7, 16, 16}};
  auto error = streamer->start(Quality::high, 1280, 800);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "LH");
  EXPECT_NE(error->code, 0);
  EXPECT_EQ(error->description, "圧縮器を作れません（" + std::to_string(error->code) + "）");
  EXPECT_TRUE(messages().empty());  // no displayInfo for a run that never started
  EXPECT_FALSE(capture->running());
}

// A failed encode is not lost silently: samples stop counting as callbacks, so the owner's
// watchdog sees the stall and restarts the run.
TEST_F(StreamerTest, FailedEncodeStallsTheWatchdogClock) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  auto wrong = std::make_shared<I420Picture>(64, 64);
  ASSERT_TRUE(capture->deliver(CaptureSample{FrameStatus::complete, wrong}));
  settle();
  EXPECT_EQ(streamer->lastCallback.load(), 0);
  capture->deliver(CaptureSample{FrameStatus::idle});
  settle();
  EXPECT_EQ(streamer->lastCallback.load(), 0);
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));  // the watchdog's restart
  picture(70);
  EXPECT_GT(streamer->lastCallback.load(), 0);
  auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], 1);
}

TEST_F(StreamerTest, CaptureStopIsReported) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  std::function<void(std::string)> stop;
  {
    std::lock_guard lock(capture->mutex);
    stop = capture->onStop;
  }
  ASSERT_TRUE(stop);
  stop("X サーバーとの接続が切れました");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "画面の取得が止まりました: X サーバーとの接続が切れました");
}

TEST_F(StreamerTest, RapidRestartsLeakNothing) {
  for (int i = 0; i < 12; ++i) {
    ASSERT_FALSE(streamer->start(qualityFromWire(i % 5 - 1), 1280, 800));
    picture(uint8_t(i * 10));
    EXPECT_EQ(HevcEncoder::working(), 1);
    EXPECT_LE(HevcEncoder::live(), 3);  // one for each quality's size, kept between runs
  }
  settle();
  int infos = 0;
  for (auto& m : messages()) infos += m.type == MessageType::displayInfo;
  EXPECT_EQ(infos, 12);
  streamer->stop();
  EXPECT_EQ(HevcEncoder::working(), 0);
  EXPECT_LE(HevcEncoder::live(), 3);  // kept for the next runs
  EXPECT_FALSE(capture->running());
  streamer.reset();
  EXPECT_EQ(HevcEncoder::live(), 0);
}

// A run of the same size and frame rate takes over the last run's encoder; every run still
// starts with displayInfo, the parameter sets and a key frame that a fresh decoder starts with.
TEST_F(StreamerTest, ARunOfTheSameSizeTakesOverTheEncoderAndStartsClean) {
  struct Case {
    Quality quality;
    int64_t clientLong, clientShort;
    bool sameEncoder;
  };
  // The fake display is 1280x800: balanced and high both capture it whole at 60 fps.
  const Case cases[] = {
      {Quality::balanced, 2532, 1170, true},
      {Quality::high, 2532, 1170, true},      // another rate, same size
      {Quality::high, 800, 600, false},       // smaller
      {Quality::saver, 2532, 1170, false},    // 30 fps
      {Quality::balanced, 2532, 1170, true},  // the first size's encoder is still kept
      {Quality::high, 640, 400, false},       // a fourth size: the least recently used one goes
      {Quality::saver, 2532, 1170, true},
      {Quality::high, 800, 600, false},
  };
  ASSERT_FALSE(streamer->start(Quality::balanced, 2532, 1170, std::nullopt, 0));
  for (int i = 0; i < 3; ++i) picture(uint8_t(30 + 20 * i));
  int64_t run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(run + 1);
    const int opened = HevcEncoder::opened();
    streamer->stop();
    ASSERT_FALSE(streamer->start(c.quality, c.clientLong, c.clientShort, std::nullopt, ++run));
    EXPECT_EQ(HevcEncoder::opened() - opened, c.sameEncoder ? 0 : 1);
    EXPECT_EQ(HevcEncoder::working(), 1);
    EXPECT_LE(HevcEncoder::live(), 3);
    for (int i = 0; i < 3; ++i) picture(uint8_t(200 - 20 * i));
    streamer->stop();
    std::vector<Received> mine;
    for (auto& m : messages())
      if (m.run == run) mine.push_back(m);
    ASSERT_GE(mine.size(), 5u);
    EXPECT_EQ(mine[0].type, MessageType::displayInfo);
    ASSERT_EQ(mine[1].type, MessageType::videoFormat);
    ASSERT_EQ(mine[2].type, MessageType::videoFrame);
    EXPECT_EQ(mine[2].payload[0], 1);
    LHTest::StreamDecoder first, decoder;
    ASSERT_TRUE(first.setFormat(mine[1].payload));
    ASSERT_TRUE(first.decode(mine[2].payload)) << first.error();
    ASSERT_TRUE(first.flush());
    ASSERT_EQ(first.decoded(), 1);
    EXPECT_NEAR(first.luma()[0], 200, 4);  // the new run's picture, not the last run's
    ASSERT_TRUE(decoder.setFormat(mine[1].payload));
    for (size_t i = 2; i < mine.size(); ++i) {
      ASSERT_EQ(mine[i].type, MessageType::videoFrame) << i;
      if (i > 2) EXPECT_EQ(mine[i].payload[0], 0) << i;
      ASSERT_TRUE(decoder.decode(mine[i].payload)) << i << ": " << decoder.error();
    }
    ASSERT_TRUE(decoder.flush());
    EXPECT_EQ(decoder.decoded(), int(mine.size()) - 2);
  }
}

// A capture whose next start first lets the last stream's callback deliver one more picture, as a
// source whose stop raced its last delivery would.
class LateSampleCapture : public LHTest::FakeScreenCapture {
 public:
  std::function<void()> beforeStart;
  std::unique_ptr<LH::CaptureStream> start(uint32_t display, const LH::CaptureConfig& config,
                                           std::function<void(LH::CaptureSample)> sample,
                                           std::function<void(std::string)> stop) override {
    if (auto f = std::exchange(beforeStart, nullptr)) f();
    return FakeScreenCapture::start(display, config, std::move(sample), std::move(stop));
  }
};

// The encoder is kept across runs, so a picture of the last run that arrives late (at the next
// run's capture start, or while its displayInfo is being handed over on a slow thread) would be
// encoded as the next run's first picture, even ahead of its displayInfo. A run's video begins
// with its own displayInfo, parameter sets and a key frame of its own picture.
TEST_F(StreamerTest, ALatePictureOfTheLastRunNeverReachesTheNext) {
  enum class When { captureStart, displayInfoHandOver };
  for (When when : {When::captureStart, When::displayInfoHandOver}) {
    SCOPED_TRACE(when == When::captureStart ? "at the capture start" : "during the displayInfo hand-over");
    auto late = std::make_shared<LateSampleCapture>();
    auto s = ScreenStreamer::create(late, &settings);
    std::mutex m;
    std::vector<Received> mine;
    std::function<void()> onInfo;  // runs before the next displayInfo is taken in
    s->onMessage = [&](int64_t run, MessageType type, const Bytes& payload) {
      std::function<void()> f;
      if (type == MessageType::displayInfo) {
        std::lock_guard lock(m);
        f = std::exchange(onInfo, nullptr);
      }
      if (f) f();
      std::lock_guard lock(m);
      mine.push_back({type, payload, run});
    };
    ASSERT_FALSE(s->start(Quality::balanced, 1280, 800, std::nullopt, 1));
    ASSERT_TRUE(late->deliverPicture(50));
    s->queue().sync([] {});
    std::function<void(CaptureSample)> lastRun;
    {
      std::lock_guard lock(late->mutex);
      lastRun = late->onSample;
    }
    const int width = late->startedConfig.width, height = late->startedConfig.height;
    auto latePicture = [&] {
      auto picture = std::make_shared<I420Picture>(width, height);
      std::fill(picture->y.begin(), picture->y.end(), uint8_t(60));
      std::fill(picture->u.begin(), picture->u.end(), uint8_t(128));
      std::fill(picture->v.begin(), picture->v.end(), uint8_t(128));
      lastRun(CaptureSample{FrameStatus::complete, picture});
      s->queue().sync([] {});  // whatever the streamer makes of it is done
    };
    if (when == When::captureStart) late->beforeStart = latePicture;
    else {
      std::lock_guard lock(m);
      onInfo = latePicture;
    }
    ASSERT_FALSE(s->start(Quality::balanced, 1280, 800, std::nullopt, 2));
    ASSERT_TRUE(late->deliverPicture(200));
    s->queue().sync([] {});
    s->stop();
    std::vector<Received> second;
    {
      std::lock_guard lock(m);
      for (auto& r : mine)
        if (r.run == 2) second.push_back(r);
    }
    ASSERT_GE(second.size(), 3u);
    EXPECT_EQ(second[0].type, MessageType::displayInfo);
    ASSERT_EQ(second[1].type, MessageType::videoFormat);
    ASSERT_EQ(second[2].type, MessageType::videoFrame);
    EXPECT_EQ(second[2].payload[0], 1);
    LHTest::StreamDecoder decoder;
    ASSERT_TRUE(decoder.setFormat(second[1].payload));
    ASSERT_TRUE(decoder.decode(second[2].payload)) << decoder.error();
    ASSERT_TRUE(decoder.flush());
    ASSERT_EQ(decoder.decoded(), 1);
    EXPECT_NEAR(decoder.luma()[0], 200, 4);  // this run's picture, not the late one
  }
}

// The encoder kept for the next run goes after a while without one, so an idle host gives its
// memory back; a run that comes before then still takes it over.
TEST_F(StreamerTest, TheKeptEncoderGoesAfterAWhileWithoutRuns) {
  streamer->spareLifetime = 0.5;
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  picture(80);
  streamer->stop();
  EXPECT_EQ(HevcEncoder::live(), 1);
  const int opened = HevcEncoder::opened();
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));  // soon after: the same encoder
  EXPECT_EQ(HevcEncoder::opened(), opened);
  picture(90);
  streamer->stop();
  ASSERT_TRUE(LHTest::waitUntil([] { return HevcEncoder::live() == 0; }, 20s));
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  EXPECT_EQ(HevcEncoder::opened(), opened + 1);
  picture(100);
  settle();
  EXPECT_GE(frameCount(), 3u);
}

// The queue held busy while a burst of requests arrives: the run already started goes through,
// everything after it merges into one run with the latest values, and every message names its run.
TEST_F(StreamerTest, RequestedStartsRunInOrderAndMerge) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  streamer->queue().post([released] { released.wait(); });
  std::promise<void> lastStarted;
  for (int64_t run = 1; run <= 1000; ++run) {
    const Quality quality = run % 2 ? Quality::saver : Quality::high;
    std::function<void(std::optional<StreamError>)> done;
    if (run == 1000) done = [&](std::optional<StreamError> error) {
      EXPECT_FALSE(error);
      lastStarted.set_value();
    };
    streamer->requestStart(quality, 1280, 800, std::nullopt, run, done);
  }
  release.set_value();
  ASSERT_EQ(lastStarted.get_future().wait_for(20s), std::future_status::ready);
  picture(90);
  std::vector<int64_t> infoRuns;
  int64_t lastInfoRun = -1;
  for (auto& m : messages()) {
    if (m.type == MessageType::displayInfo) infoRuns.push_back(lastInfoRun = m.run);
    else EXPECT_EQ(m.run, lastInfoRun) << "a message tagged with another run than the one it follows";
  }
  ASSERT_FALSE(infoRuns.empty());
  EXPECT_LE(infoRuns.size(), 2u);  // at most the run that was already under way, then the merged one
  EXPECT_EQ(infoRuns.back(), 1000);
  EXPECT_EQ(capture->startedConfig.width, 1280);  // high, the latest values
  EXPECT_EQ(frames().size(), 1u);
  EXPECT_EQ(frames()[0][0], 1);
}

TEST_F(StreamerTest, AStopAskedAfterAStartRunsAfterIt) {
  for (int round = 0; round < 20; ++round) {
    std::promise<void> stopped;
    streamer->requestStart(Quality::balanced, 1280, 800, std::nullopt, round);
    streamer->requestStop([&] { stopped.set_value(); });
    ASSERT_EQ(stopped.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(capture->running());
    EXPECT_EQ(HevcEncoder::working(), 0);
  }
  std::promise<void> started;
  streamer->requestStop();
  streamer->requestStart(Quality::balanced, 1280, 800, std::nullopt, 99, [&](auto) { started.set_value(); });
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(capture->running());
}

// The encoder tells the capture when it will take its next picture, so a grab is not made early
// only to wait; a stop lets a grab held for the encoder go at once, and the next run paces anew.
TEST_F(StreamerTest, CaptureWaitsForTheEncoderUntilTheRunStops) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  auto pace = capture->startedConfig.pace;
  ASSERT_TRUE(pace);
  picture(80);
  EXPECT_TRUE(pace->wait(1000));  // the encode is done: a grab may start at once
  pace->busyUntil(1e12);          // as if an encode were running that never ends
  std::thread stopper([&] { streamer->stop(); });
  EXPECT_FALSE(pace->wait(1000));  // released by the stop, not by its hold running out
  stopper.join();
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  ASSERT_TRUE(capture->startedConfig.pace);
  EXPECT_NE(capture->startedConfig.pace, pace);
  EXPECT_TRUE(capture->startedConfig.pace->wait(1000));
}

// A picture on its way holds the next grab until the encoder has taken it, whether it is encoded
// or skipped for congestion: a second picture made meanwhile would only go stale behind it.
TEST_F(StreamerTest, APictureOnItsWayHoldsTheNextGrabUntilTheEncoderTakesIt) {
  for (bool congested : {false, true}) {
    SCOPED_TRACE(congested ? "skipped for congestion" : "encoded");
    ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
    auto pace = capture->startedConfig.pace;
    ASSERT_TRUE(pace);
    limitInFlight = congested;
    inFlight = congested ? 2 : 0;
    const size_t framesBefore = frameCount();
    std::promise<void> release;
    streamer->queue().post([f = release.get_future().share()] { f.wait(); });
    pace->handedOver();
    ASSERT_TRUE(capture->deliverPicture(90));
    auto grab = std::async(std::launch::async, [&] { return pace->wait(1000); });
    EXPECT_EQ(grab.wait_for(200ms), std::future_status::timeout);  // the encoder has not taken it
    release.set_value();
    ASSERT_EQ(grab.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(grab.get());
    settle();
    if (congested)
      EXPECT_EQ(frameCount(), framesBefore);
    else
      EXPECT_GT(frameCount(), framesBefore);
    streamer->stop();
  }
}

// The source makes its next picture once the encode has ended while the encoder's time is not
// known yet, even where a CPU is left over beside the encoder's workers and the pictures take
// time to make: made beside an encode of unknown length, they may only wait for it.
TEST_F(StreamerTest, TheNextPictureWaitsUntilTheEncodeHasEnded) {
  struct PoolSize {
    PoolSize() { HevcEncoder::setPoolSize(1); }  // one worker: a CPU to spare wherever there are two
    ~PoolSize() { HevcEncoder::setPoolSize(0); }
  } pool;
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  auto pace = capture->startedConfig.pace;
  ASSERT_TRUE(pace);
  // Called on the queue once the picture is encoded, before the encoder says it is free.
  constexpr double hold = 0.5;
  auto heldFor = std::make_shared<std::promise<double>>();
  auto measured = std::make_shared<bool>(false);  // on the queue; refinement passes follow
  streamer->onMessage = [pace, heldFor, measured, forward = streamer->onMessage](
                            int64_t run, MessageType type, const Bytes& payload) {
    forward(run, type, payload);
    if (type != MessageType::videoFrame || std::exchange(*measured, true)) return;
    const auto t0 = std::chrono::steady_clock::now();
    pace->wait(hold);
    heldFor->set_value(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  };
  // A picture that took 5 ms to grab and convert.
  const double now = Clock::system().uptime();
  auto picture = std::make_shared<I420Picture>(capture->startedConfig.width, capture->startedConfig.height);
  std::fill(picture->y.begin(), picture->y.end(), 90);
  std::fill(picture->u.begin(), picture->u.end(), 128);
  std::fill(picture->v.begin(), picture->v.end(), 128);
  pace->handedOver();
  ASSERT_TRUE(capture->deliver(CaptureSample{FrameStatus::complete, picture, now - 0.005, now - 0.003, now}));
  auto held = heldFor->get_future();
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  EXPECT_GE(held.get(), hold * 0.9) << "the source was let go before the encode ended";
}

// The source starts its next picture so that it is ready when the encode ends, but only where it
// has a CPU of its own beside the encoder's workers and encodes are known to end within the
// interval; elsewhere it waits for the end.
TEST(StreamerSourcePace, TheNextPictureIsMadeBesideTheEncodeOnlyWhereThereIsRoom) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    bool room;
    double encode, source, interval, freeAt;
  };
  const Case cases[] = {
      {"room, quick encodes", true, 0.010, 0.003, 1.0 / 60, 100.007},
      {"room, the encode time not known yet", true, 0, 0.003, 1.0 / 60, inf},
      {"room, encodes longer than the interval", true, 0.020, 0.003, 1.0 / 60, inf},
      {"room, the same encodes at half the rate", true, 0.020, 0.003, 1.0 / 30, 100.017},
      {"workers on every CPU", false, 0.010, 0.003, 1.0 / 60, inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double at = ScreenStreamer::sourceFreeAt(c.room, 100, c.encode, c.source, c.interval);
    if (std::isinf(c.freeAt)) EXPECT_TRUE(std::isinf(at));
    else EXPECT_NEAR(at, c.freeAt, 1e-9);
  }
}

// The same through a running streamer: with the workers on every CPU the source waits for the
// end; with a CPU beside them it is let go before the end, unless the machine is so busy that the
// encodes themselves ran past the interval (then waiting is right).
TEST_F(StreamerTest, TheSourceIsLetGoBeforeTheEncodesEndOnlyWhereThereIsRoom) {
  const int cpus = HevcEncoder::allowedCpus();
  if (cpus < 2) GTEST_SKIP() << "one CPU: never room beside the encoder";
  struct Case {
    const char* name;
    int workers;
    bool beside;
  };
  const Case cases[] = {{"a CPU beside the workers", cpus - 1, true}, {"the workers on every CPU", cpus, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct PoolSize {
      explicit PoolSize(int n) { HevcEncoder::setPoolSize(n); }
      ~PoolSize() { HevcEncoder::setPoolSize(0); }
    } pool(c.workers);
    // Small pictures: their encodes end well within the interval on all but a saturated machine.
    ASSERT_FALSE(streamer->start(Quality::saver, 640, 400));
    auto pace = capture->startedConfig.pace;
    ASSERT_TRUE(pace);
    auto slowest = std::make_shared<std::atomic<double>>(0);
    streamer->onTimeline = [slowest](const ScreenStreamer::Timeline& t) {
      if (t.sent > t.encodeStarted && t.sent - t.encodeStarted > *slowest) *slowest = t.sent - t.encodeStarted;
    };
    // Encodes that show how long one takes; the last few tell whether the machine keeps up.
    for (uint8_t luma = 20; luma < 170; luma += 5) {
      if (luma == 150) *slowest = 0;
      picture(luma);
    }
    constexpr double hold = 2;
    auto heldFor = std::make_shared<std::promise<double>>();
    auto measured = std::make_shared<bool>(false);
    streamer->onMessage = [pace, heldFor, measured](int64_t, MessageType type, const Bytes&) {
      if (type != MessageType::videoFrame || std::exchange(*measured, true)) return;
      const auto t0 = std::chrono::steady_clock::now();
      pace->wait(hold);
      heldFor->set_value(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    };
    pace->handedOver();
    ASSERT_TRUE(capture->deliverPicture(90));
    auto held = heldFor->get_future();
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    if (!c.beside)
      EXPECT_GE(held.get(), hold * 0.9) << "the source was let go before the encode ended";
    else if (*slowest < 1.0 / 60)
      EXPECT_LT(held.get(), hold / 2) << "the source waited for the encode to end";
    else
      std::printf("encodes took up to %.1f ms on this busy machine: waiting for them is right\n", *slowest * 1000);
    streamer->onTimeline = nullptr;
    streamer->stop();
  }
}

// A picture made beside an encode holds the next grab past that encode's end, until the encoder
// has taken it: the end of the encode before must not let the source make yet another.
TEST_F(StreamerTest, APictureMadeDuringAnEncodeHoldsTheNextGrabPastItsEnd) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  auto pace = capture->startedConfig.pace;
  ASSERT_TRUE(pace);
  picture(50);
  std::promise<void> release;
  auto armed = std::make_shared<bool>(true);  // on the queue
  streamer->onMessage = [this, pace, armed, released = release.get_future().share(),
                         forward = streamer->onMessage](int64_t run, MessageType type, const Bytes& payload) {
    forward(run, type, payload);
    if (type != MessageType::videoFrame || !std::exchange(*armed, false)) return;
    // While this encode is still on: the queue is kept busy after it, and a picture is made.
    streamer->queue().post([released] { released.wait(); });
    pace->handedOver();
    capture->deliverPicture(90);
  };
  const size_t before = frameCount();
  ASSERT_TRUE(capture->deliverPicture(80));
  ASSERT_TRUE(LHTest::waitUntil([&] { return frameCount() > before; }, 20s));
  auto grab = std::async(std::launch::async, [&] { return pace->wait(1000); });
  EXPECT_EQ(grab.wait_for(200ms), std::future_status::timeout) << "the encode's end let the source go";
  release.set_value();
  ASSERT_EQ(grab.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(grab.get());
  settle();
  EXPECT_GE(frameCount(), before + 2);  // the picture made beside went out
}

// A flood of key-frame requests while one waits encodes one key frame, not one each; so does a
// flood while the link is congested, once it clears. (Refinement may add P-frames meanwhile.)
TEST_F(StreamerTest, KeyFrameRequestsWhileOneIsPendingAddNothing) {
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  picture(40);
  auto keyFrames = [&] {
    int n = 0;
    for (auto& f : frames()) n += f[0] == 1;
    return n;
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  streamer->queue().post([released] { released.wait(); });
  for (int i = 0; i < 3000; ++i) streamer->requestKeyframe();
  release.set_value();
  settle();
  EXPECT_EQ(keyFrames(), 2);

  limitInFlight = true;
  inFlight = 2;
  for (int i = 0; i < 3000; ++i) streamer->requestKeyframe();
  settle();
  EXPECT_EQ(keyFrames(), 2);
  inFlight = 0;
  streamer->refreshIfPending();
  settle();
  EXPECT_EQ(keyFrames(), 3);
}

TEST_F(StreamerTest, FrameStatusLogUnderDebug) {
  Log::setFile(dir / "host.log");
  setenv("LH_DEBUG", "1", 1);
  ASSERT_FALSE(streamer->start(Quality::balanced, 1280, 800));
  picture(10);
  capture->deliver(CaptureSample{FrameStatus::idle, nullptr});
  settle();
  unsetenv("LH_DEBUG");
  Log::flush();
  std::string log = LHTest::readFile(dir / "host.log");
  EXPECT_NE(log.find("フレームの状態 [(key: 0, value: 1)]"), std::string::npos) << log;
  EXPECT_NE(log.find("画面を映します id=7（本物の画面）"), std::string::npos) << log;
}

// MARK: test picture

namespace {

// The pattern as defined, drawn independently: origin bottom-left, y upwards.
std::vector<uint8_t> expectedLuma(int64_t index, int w, int h) {
  std::vector<uint8_t> y(size_t(w) * h);
  auto luma = [](double r, double g, double b) {
    return uint8_t(std::lround(16 + 219 * (0.299 * r + 0.587 * g + 0.114 * b)));
  };
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      double px = col + 0.5, py = h - row - 0.5;
      double r = 0.12, g = 0.16, b = 0.24;
      if (py < h * 0.15) {
        int i = std::min(7, int(px / (w * 0.125)));
        r = i / 8.0, g = 0.6, b = 1 - i / 8.0;
      }
      double sx = std::fmod(6.0 * double(index), double(w)), side = w * 0.08;
      if (px >= sx && px < sx + side && py >= h * 0.45 && py < h * 0.45 + side) r = 1.0, g = 0.8, b = 0.2;
      y[size_t(row) * w + col] = luma(r, g, b);
    }
  return y;
}

}  // namespace

TEST_F(StreamerTest, TestPatternMatchesItsDrawing) {
  settings.set("testPattern", true);
  ASSERT_FALSE(streamer->start(Quality::balanced, 2532, 1170));
  ASSERT_TRUE(LHTest::waitUntil([&] { return frameCount() >= 20; }, 20s));
  streamer->stop();
  EXPECT_FALSE(capture->running());  // no capture while the pattern runs
  auto all = messages();
  ASSERT_EQ(all[0].type, MessageType::displayInfo);
  EXPECT_EQ(Json::parse(toString(all[0].payload)), (Json{{"videoWidth", 1280}, {"videoHeight", 800}}));
  ASSERT_EQ(all[1].type, MessageType::videoFormat);
  LHTest::StreamDecoder decoder;
  decoder.setFormat(all[1].payload);
  ASSERT_TRUE(decoder.decode(all[2].payload)) << decoder.error();
  ASSERT_TRUE(decoder.flush());
  ASSERT_EQ(decoder.width(), 1280);
  double quality = LHTest::psnr(decoder.luma(), expectedLuma(0, 1280, 800));
  RecordProperty("psnr_first_picture", std::to_string(quality));
  EXPECT_GT(quality, 30.0);
  // A later picture has moved the square: it matches its own index better than the first.
  LHTest::StreamDecoder all20;
  all20.setFormat(all[1].payload);
  size_t decodedFrames = 0;
  for (auto& m : all)
    if (m.type == MessageType::videoFrame) {
      ASSERT_TRUE(all20.decode(m.payload)) << all20.error();
      ++decodedFrames;
    }
  ASSERT_TRUE(all20.flush());
  EXPECT_EQ(size_t(all20.decoded()), decodedFrames);
  double best = 0;
  int64_t bestIndex = -1;
  for (int64_t index = 0; index < 400; ++index) {
    double q = LHTest::psnr(all20.luma(), expectedLuma(index, 1280, 800));
    if (q > best) best = q, bestIndex = index;
  }
  EXPECT_GT(best, 30.0);
  EXPECT_GE(bestIndex, int64_t(decodedFrames) - 1);
}

TEST(TestPatternTest, Geometry) {
  // Square at x = 6 * index mod width; counter 214 on 1280 pixels wraps to 4.
  auto image = TestPattern::draw(214, 1280, 800, nullptr);
  auto at = [&](int x, int yFromBottom) {
    const uint8_t* p = &image.pixels[(size_t(800 - 1 - yFromBottom) * 1280 + x) * 4];
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  EXPECT_EQ(at(5, 400), (std::array<int, 3>{255, 204, 51}));   // inside the square
  EXPECT_EQ(at(3, 400), (std::array<int, 3>{31, 41, 61}));     // just left of it: background
  EXPECT_EQ(at(0, 0), (std::array<int, 3>{0, 153, 255}));      // bar 0
  EXPECT_EQ(at(1120, 119), (std::array<int, 3>{223, 153, 32}));  // bar 7, top row
  EXPECT_EQ(at(1120, 120), (std::array<int, 3>{31, 41, 61}));
}

TEST(TestPatternTest, DemoImagesLoadAsPngAndJpeg) {
  LHTest::TempDir dir;
  EXPECT_FALSE(TestPattern::loadImage(dir / "missing.png"));
  LHTest::writeFile(dir / "text.png", "not an image");
  EXPECT_FALSE(TestPattern::loadImage(dir / "text.png"));
  // JPEG's chroma subsampling and range conversion cost a few levels.
  for (auto [name, format, tolerance] :
       {std::tuple{"demo.png", "rgb24", 2}, std::tuple{"demo.jpg", "yuvj420p", 16}}) {
    auto made = LHTest::run(std::string("ffmpeg -v error -y -f lavfi -i color=c=0x3366CC:s=64x48,format=") + format +
                            " -frames:v 1 -q:v 2 " +
                            (dir / name).string() + " && echo ok");
    ASSERT_TRUE(made && made->find("ok") != std::string::npos) << name;
    auto image = TestPattern::loadImage(dir / name);
    ASSERT_TRUE(image) << name;
    EXPECT_EQ(image->width, 64);
    EXPECT_EQ(image->height, 48);
    // Only the image is drawn: no bars, no square.
    auto drawn = TestPattern::draw(3, 320, 200, &*image);
    const uint8_t* corner = &drawn.pixels[(size_t(199) * 320) * 4];
    EXPECT_NEAR(corner[2], 0x33, tolerance) << name;
    EXPECT_NEAR(corner[1], 0x66, tolerance) << name;
    EXPECT_NEAR(corner[0], 0xCC, tolerance) << name;
  }
}
