// ctest-lock: logind
// ctest-lock: notify
// The real host's video stream across session ends, restarts and floods of requests, read by the
// project's QUIC client and decoded by FFmpeg. The test picture stands in for the screen, so
// frames flow all the time and the shared X server is left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "streaming/StreamDecoder.h"
#include "support/HostProcess.h"
#include "wire/Messages.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

bool isVideo(MessageType type) {
  return type == MessageType::displayInfo || type == MessageType::videoFormat || type == MessageType::videoFrame;
}

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Size& s) { return out << s.width << "x" << s.height; }

Size sizeOf(const Frame& displayInfo) {
  Json j = Json::parse(toString(displayInfo.payload), nullptr, false);
  if (!j.is_object()) return {};
  return {j.value("videoWidth", 0), j.value("videoHeight", 0)};
}

std::optional<Frame> nextVideo(QuicTestClient& client, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = client.nextFrame(100ms);
    if (f && isVideo(f->type)) return f;
    if (!f && client.connectionClosed()) return std::nullopt;
  }
  return std::nullopt;
}

// Follows a stream across its runs: each displayInfo starts a new decoder.
struct Follower {
  Size size;  // of the last displayInfo
  int frames = 0, keyFrames = 0, runs = 0;  // since the last displayInfo (runs: all)
  std::unique_ptr<StreamDecoder> decoder;
  std::string error;

  bool take(const Frame& f) {
    if (f.type == MessageType::displayInfo) {
      size = sizeOf(f);
      frames = keyFrames = 0;
      ++runs;
      decoder = std::make_unique<StreamDecoder>();
    } else if (runs == 0) {
      // Still the run that was under way before this follower began.
    } else if (f.type == MessageType::videoFormat) {
      if (!decoder || !decoder->setFormat(f.payload)) error = "videoFormat out of place";
    } else if (f.type == MessageType::videoFrame) {
      if (!decoder || !decoder->decode(f.payload)) error = "a frame that does not decode";
      else if (decoder->decoded() > 0 && (decoder->width() != size.width || decoder->height() != size.height))
        error = "a picture of another size than announced";
      ++frames;
      keyFrames += !f.payload.empty() && f.payload[0] == 1;
    }
    return error.empty();
  }
};

// A session's first video messages: its displayInfo, its videoFormat, then a key frame that
// decodes at the announced size.
::testing::AssertionResult ownStart(QuicTestClient& client, Size* size = nullptr, Follower* follow = nullptr) {
  std::vector<Frame> video;
  while (video.size() < 3)
    if (auto f = nextVideo(client)) video.push_back(std::move(*f));
    else return ::testing::AssertionFailure() << "only " << video.size() << " video messages came";
  if (video[0].type != MessageType::displayInfo)
    return ::testing::AssertionFailure() << "the first video message is " << name(video[0].type);
  if (video[1].type != MessageType::videoFormat)
    return ::testing::AssertionFailure() << "the second video message is " << name(video[1].type);
  if (video[2].type != MessageType::videoFrame || video[2].payload.empty() || video[2].payload[0] != 1)
    return ::testing::AssertionFailure() << "the first picture is not a key frame";
  StreamDecoder decoder;
  if (!decoder.setFormat(video[1].payload)) return ::testing::AssertionFailure() << "unreadable videoFormat";
  if (!decoder.decode(video[2].payload) || !decoder.flush())
    return ::testing::AssertionFailure() << "the key frame does not decode: " << decoder.error();
  Size announced = sizeOf(video[0]);
  if (decoder.decoded() != 1 || decoder.width() != announced.width || decoder.height() != announced.height)
    return ::testing::AssertionFailure() << decoder.decoded() << " pictures of " << decoder.width() << "x"
                                         << decoder.height() << " for " << announced.width << "x" << announced.height;
  if (size) *size = announced;
  if (follow)
    for (auto& f : video) follow->take(f);
  return ::testing::AssertionSuccess();
}

// CPU seconds the process has used so far, as top would count them.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The host this test started: its child process of that name.
int hostPid() {
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string number = entry.path().filename().string();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && text.substr(open + 1, close - open - 1) == "lumenhaven-host")
      return std::stoi(number);
  }
  return -1;
}

Bytes chunkOf(const std::vector<std::pair<MessageType, Bytes>>& messages) {
  Bytes chunk;
  for (auto& [type, payload] : messages) {
    Bytes f = Message::frame(type, payload);
    chunk.insert(chunk.end(), f.begin(), f.end());
  }
  return chunk;
}

class HostStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
    host = std::make_unique<HostProcess>(Json{{"testPattern", true}});
    auto error = host->start();
    ASSERT_FALSE(error) << *error;
  }
  void TearDown() override {
    if (host && host->running()) {
      EXPECT_EQ(host->stop(), 0) << host->output();
    }
  }
  ClientSession open(const std::string& deviceId) {
    std::string failure;
    auto s = helloSession(*host, helloJson(HostProcess::code, "テスト端末", deviceId), "127.0.0.1", &failure);
    EXPECT_TRUE(s.ok()) << failure << " " << s.ack.dump() << "\n" << host->log();
    return s;
  }

  std::unique_ptr<HostProcess> host;
};

// Every way a session ends, each followed at once by the next session while frames of the
// ended one are still on their way.
TEST_F(HostStreamTest, EachNewSessionStartsWithItsOwnStream) {
  enum class End { bye, close, finish, sameDevice, otherDevice };
  const char* names[] = {"bye", "close", "finish", "same device again", "another device"};
  std::string device = "dev-0";
  auto current = open(device);
  ASSERT_TRUE(current.ok());
  ASSERT_TRUE(ownStart(*current.client));
  for (int round = 0; round < 20; ++round) {
    const End end = End(round % 5);
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ": " + names[round % 5]);
    ASSERT_TRUE(current.client->waitFor(MessageType::videoFrame, 20s));
    switch (end) {
      case End::bye: current.client->send(MessageType::bye, Bytes{}); break;
      case End::close: current.client->close(); break;
      case End::finish: current.client->finish(); break;
      case End::sameDevice: break;
      case End::otherDevice: device = "dev-" + std::to_string(round + 1); break;
    }
    auto next = open(device);
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(ownStart(*next.client));
    current = std::move(next);
  }
}

// A session that ends right after its hello leaves no stream running: the host stays idle, and
// the next session's first video messages are its own.
TEST_F(HostStreamTest, ASessionEndedRightAfterItsHelloLeavesNoStreamRunning) {
  const int pid = hostPid();
  ASSERT_GT(pid, 0);
  {
    QuicTestClient client;
    ASSERT_FALSE(client.connect(host->clientOptions()));
    client.sendRaw(chunkOf({{MessageType::hello, toBytes(helloJson(HostProcess::code).dump())},
                            {MessageType::bye, {}}}));
    auto ack = client.waitFor(MessageType::helloAck, 20s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(Json::parse(toString(ack->payload))["ok"], true);
    EXPECT_TRUE(client.waitClosed(20s));
  }
  {
    // A link lost during the start-up round trip.
    QuicTestClient client;
    ASSERT_FALSE(client.connect(host->clientOptions()));
    client.send(MessageType::hello, helloJson(HostProcess::code).dump());
    client.close();
  }
  ASSERT_TRUE(host->waitLog("切断しました"));
  // The test picture alone takes a good part of a core; an idle host next to nothing.
  const double before = cpuSeconds(pid);
  std::this_thread::sleep_for(10s);
  const double used = cpuSeconds(pid) - before;
  RecordProperty("cpu_seconds_in_10s", std::to_string(used));
  EXPECT_LT(used, 1.0) << "the host kept working with no session";

  auto next = open("dev-2");
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(ownStart(*next.client));
}

// Two quality changes in one chunk, in both orders: the stream settles on the second.
TEST_F(HostStreamTest, TwoQualityChangesInOneChunkEndOnTheSecond) {
  auto s = open("dev-1");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(ownStart(*s.client));
  // Each quality's picture size, from a change on its own.
  std::map<uint8_t, Size> sizes;
  for (uint8_t q : {0, 2}) {
    s.client->send(MessageType::setQuality, Bytes{q});
    while (auto f = nextVideo(*s.client))
      if (f->type == MessageType::displayInfo) {
        sizes[q] = sizeOf(*f);
        break;
      }
  }
  ASSERT_EQ(sizes.size(), 2u);
  ASSERT_NE(sizes[0], sizes[2]);
  for (int round = 0; round < 20; ++round) {
    const uint8_t first = round % 2 ? 0 : 2, second = round % 2 ? 2 : 0;
    SCOPED_TRACE("round " + std::to_string(round));
    s.client->sendRaw(chunkOf({{MessageType::setQuality, {first}}, {MessageType::setQuality, {second}}}));
    // Settled: a displayInfo (after the ones already under way) followed by 30 decoded frames.
    Follower follow;
    while (follow.runs == 0 || follow.frames < 30) {
      auto f = nextVideo(*s.client);
      ASSERT_TRUE(f) << "the stream stopped";
      ASSERT_TRUE(follow.take(*f)) << follow.error;
    }
    EXPECT_EQ(follow.size, sizes[second]);
  }
}

// Floods of quality changes and key-frame requests, then the client leaves: a new session a
// moment later gets its own stream, which runs as any other.
TEST_F(HostStreamTest, FloodsEndWithTheSessionThatSentThem) {
  auto s = open("dev-1");
  ASSERT_TRUE(s.ok());
  Size first;
  ASSERT_TRUE(ownStart(*s.client, &first));
  std::vector<std::pair<MessageType, Bytes>> qualities, keyFrames;
  for (int i = 0; i < 1000; ++i) qualities.push_back({MessageType::setQuality, {uint8_t(i % 2 ? 0 : 2)}});
  for (int i = 0; i < 3000; ++i) keyFrames.push_back({MessageType::requestKeyframe, {}});
  s.client->sendRaw(chunkOf(qualities));
  s.client->sendRaw(chunkOf(keyFrames));
  ASSERT_TRUE(s.client->waitAcked(20s));
  s.client->close();

  auto next = open("dev-1");
  ASSERT_TRUE(next.ok());
  Size size;
  Follower follow;
  ASSERT_TRUE(ownStart(*next.client, &size, &follow));
  EXPECT_EQ(size, first) << "the hello's quality";
  // One run, every picture decodes, and after the first key frame come ordinary frames.
  while (follow.frames < 60) {
    auto f = nextVideo(*next.client);
    ASSERT_TRUE(f) << "the stream stopped";
    ASSERT_TRUE(follow.take(*f)) << follow.error;
  }
  EXPECT_EQ(follow.runs, 1);
  EXPECT_EQ(follow.keyFrames, 1) << "of " << follow.frames;
}

}  // namespace
