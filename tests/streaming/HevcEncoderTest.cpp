#include "streaming/HevcEncoder.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/sysinfo.h>
#include <x265.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "streaming/ScreenStreamer.h"
#include "streaming/StreamDecoder.h"

using namespace LH;

namespace {

I420Picture noise(int w, int h, std::mt19937& rng) {
  I420Picture p(w, h);
  for (auto* plane : {&p.y, &p.u, &p.v})
    for (auto& b : *plane) b = uint8_t(rng());
  return p;
}

struct Encoded {
  std::vector<EncodedPicture> pictures;
  // `count` pictures of noise; only the very first is forced to be a key frame.
  void add(HevcEncoder& encoder, std::mt19937& rng, int count) {
    for (int i = 0; i < count; ++i) {
      I420Picture picture = noise(encoder.width(), encoder.height(), rng);
      ASSERT_GE(encoder.encode(picture, int64_t(pictures.size()), pictures.empty(), pictures), 0);
    }
  }
  int64_t bytes(size_t from, size_t to) const {
    int64_t sum = 0;
    for (size_t i = from; i < to && i < pictures.size(); ++i) sum += int64_t(pictures[i].data.size());
    return sum;
  }
};

}  // namespace

TEST(HevcEncoderTest, ParameterSetsAreVpsSpsPpsWithoutPrefix) {
  int status = 0;
  auto encoder = HevcEncoder::open(320, 180, 60, 4'000'000, status);
  ASSERT_TRUE(encoder) << status;
  const auto& sets = encoder->parameterSets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ((sets[0][0] >> 1) & 0x3f, 32);  // VPS
  EXPECT_EQ((sets[1][0] >> 1) & 0x3f, 33);  // SPS
  EXPECT_EQ((sets[2][0] >> 1) & 0x3f, 34);  // PPS
}

TEST(HevcEncoderTest, ImpossibleSizeGivesAStatus) {
  int status = 0;
  EXPECT_FALSE(HevcEncoder::open(0, 0, 60, 4'000'000, status));
  EXPECT_NE(status, 0);
}

// Only the first picture and forced ones are key frames; FFmpeg decodes every picture.
TEST(HevcEncoderTest, ForcedKeyFramesAndDecodableOutput) {
  int status = 0;
  auto encoder = HevcEncoder::open(320, 180, 60, 4'000'000, status);
  ASSERT_TRUE(encoder);
  LHTest::StreamDecoder decoder;
  ASSERT_TRUE(decoder.setFormat(ScreenStreamer::videoFormatPayload(encoder->parameterSets())));
  std::mt19937 rng(1);
  std::vector<EncodedPicture> out;
  for (int i = 0; i < 30; ++i) {
    I420Picture picture = noise(320, 180, rng);
    ASSERT_GE(encoder->encode(picture, 1000 + i, i == 0 || i == 17, out), 0);
  }
  ASSERT_EQ(out.size(), 30u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].key, i == 0 || i == 17) << i;
    EXPECT_EQ(out[i].pts, int64_t(1000 + i));
    ASSERT_TRUE(decoder.decode(ScreenStreamer::videoFramePayload(out[i].key, uint64_t(out[i].pts), out[i].data)))
        << decoder.error();
  }
  ASSERT_TRUE(decoder.flush());
  EXPECT_EQ(decoder.decoded(), 30);
  EXPECT_EQ(decoder.width(), 320);
  EXPECT_EQ(decoder.height(), 180);
}

// A live rate change must show in the output: the bytes of one second of 60 pictures follow the
// cap down and back up, with no key frame in between.
TEST(HevcEncoderTest, LiveRateChangeChangesTheOutputRate) {
  int status = 0;
  auto encoder = HevcEncoder::open(640, 360, 60, 4'000'000, status);
  ASSERT_TRUE(encoder);
  std::mt19937 rng(7);
  Encoded e;
  e.add(*encoder, rng, 120);
  encoder->setBitrate(1'000'000);
  e.add(*encoder, rng, 120);
  encoder->setBitrate(3'000'000);
  e.add(*encoder, rng, 120);
  ASSERT_EQ(e.pictures.size(), 360u);
  // Bits in the second half of each two-second phase, when the rate has settled.
  const double before = double(e.bytes(60, 120)) * 8 / 1000;
  const double lowered = double(e.bytes(180, 240)) * 8 / 1000;
  const double raised = double(e.bytes(300, 360)) * 8 / 1000;
  RecordProperty("kbps_before", std::to_string(before));
  RecordProperty("kbps_lowered", std::to_string(lowered));
  RecordProperty("kbps_raised", std::to_string(raised));
  EXPECT_NEAR(before, 4000, 800);
  EXPECT_NEAR(lowered, 1000, 250);
  EXPECT_NEAR(raised, 3000, 600);
  for (size_t i = 1; i < e.pictures.size(); ++i) EXPECT_FALSE(e.pictures[i].key) << i;
  EXPECT_EQ(encoder->bitrateCap(), 3'000'000);
}

// An encoder kept for a new stream: its first picture is an IDR picture a fresh decoder starts
// with, and the new stream's rate holds although the last one ended lowered.
TEST(HevcEncoderTest, RestartedEncoderStartsANewStreamAtItsRate) {
  int status = 0;
  auto encoder = HevcEncoder::open(640, 360, 60, 4'000'000, status);
  ASSERT_TRUE(encoder);
  std::mt19937 rng(11);
  Encoded e;
  e.add(*encoder, rng, 60);
  encoder->setBitrate(1'000'000);  // the last stream ends congested
  e.add(*encoder, rng, 120);
  encoder->restart(3'000'000);
  e.add(*encoder, rng, 120);
  ASSERT_EQ(e.pictures.size(), 300u);
  EXPECT_TRUE(e.pictures[180].key);
  for (size_t i = 181; i < e.pictures.size(); ++i) EXPECT_FALSE(e.pictures[i].key) << i;
  LHTest::StreamDecoder decoder;
  ASSERT_TRUE(decoder.setFormat(ScreenStreamer::videoFormatPayload(encoder->parameterSets())));
  for (size_t i = 180; i < e.pictures.size(); ++i)
    ASSERT_TRUE(decoder.decode(ScreenStreamer::videoFramePayload(e.pictures[i].key, uint64_t(i), e.pictures[i].data)))
        << i << ": " << decoder.error();
  ASSERT_TRUE(decoder.flush());
  EXPECT_EQ(decoder.decoded(), 120);
  const double lowered = double(e.bytes(120, 180)) * 8 / 1000;
  const double restarted = double(e.bytes(240, 300)) * 8 / 1000;
  RecordProperty("kbps_lowered", std::to_string(lowered));
  RecordProperty("kbps_restarted", std::to_string(restarted));
  EXPECT_NEAR(lowered, 1000, 250);
  EXPECT_NEAR(restarted, 3000, 600);
  EXPECT_EQ(encoder->bitrateCap(), 3'000'000);
}

TEST(HevcEncoderTest, CapStaysWithinTheLevelLimit) {
  int status = 0;
  auto encoder = HevcEncoder::open(320, 180, 60, 36'000'000, status);
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->bitrateCap(), HevcEncoder::maxKbps * 1000);
}

// Started on one CPU (as taskset would), the encoder's worker threads stay there: x265 itself
// would spread them over every CPU of the machine.
TEST(HevcEncoderTest, WorkersStayInTheCpuSetTheHostWasGiven) {
  if (get_nprocs_conf() < 2) GTEST_SKIP() << "one CPU: nothing to escape from";
  auto threads = [] {
    std::vector<int> ids;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.push_back(std::stoi(entry.path().filename()));
    return ids;
  };
  const std::vector<int> before = threads();
  std::vector<int> escaped;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    int status = 0;
    auto encoder = HevcEncoder::open(320, 180, 60, 4'000'000, status);
    ASSERT_TRUE(encoder) << status;
    std::mt19937 rng(3);
    std::vector<EncodedPicture> out;
    for (int i = 0; i < 3; ++i) {
      I420Picture picture = noise(320, 180, rng);
      ASSERT_GE(encoder->encode(picture, i, i == 0, out), 0);
    }
    for (int id : threads()) {
      if (std::find(before.begin(), before.end(), id) != before.end()) continue;
      cpu_set_t set;
      if (sched_getaffinity(id, sizeof set, &set) == 0 && !CPU_EQUAL(&set, &one)) escaped.push_back(id);
    }
  }).join();
  EXPECT_TRUE(escaped.empty()) << escaped.size() << " threads run outside the CPU set";
}

// The encoder's pool fits the CPUs the host may use: four workers at most, fewer on fewer CPUs.
TEST(HevcEncoderTest, WorkerPoolFitsTheCpuSet) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (size_t count : {size_t(1), size_t(2), size_t(3), cpus.size()}) {
    if (count > cpus.size()) continue;
    SCOPED_TRACE(count);
    std::string pool;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      x265_param* p = x265_param_alloc();
      x265_param_default(p);
      ASSERT_TRUE(HevcEncoder::hostParams(p, 320, 180, 60, 4'000'000));
      pool = p->numaPools ? p->numaPools : "";
      x265_param_free(p);
    }).join();
    EXPECT_EQ(pool, std::to_string(std::min<size_t>(count, 4)));
  }
}
