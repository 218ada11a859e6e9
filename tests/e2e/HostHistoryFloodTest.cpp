// ctest-lock: xserver
// ctest-lock: notify
// The real host with a full history of long names while 40 strangers send 100 wrong codes each,
// every one under a long name of its own: a live session keeps copying (Command+C, its clipboard
// and a clipboard request, each a hand-over to the main thread), a paired device logs in by its
// token half-way, and the newest records are in history.json once the host has been stopped.
// The slowest clipboard round trip (a bound on the main thread's longest stall, as seen from
// outside) is printed; only a hang is asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "base/Clock.h"
#include "support/HostFixture.h"
#include "wire/Protocol.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kStrangers = 40;
constexpr int kAttempts = 100;

// 256 characters (the longest name the host keeps), told apart by their last digits.
std::string longName(const std::string& tag) {
  std::string name;
  for (size_t i = tag.size(); i < 256; ++i) name += "攻";
  return name + tag;
}

// A full history of long names, as months of use would leave it.
void seedHistory(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  Json list = Json::array();
  const double now = double(std::time(nullptr)) - referenceDateOffset;
  for (int i = 0; i < 2000; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    list.push_back({{"id", id}, {"date", now - 60 - i}, {"kind", "wrongCode"},
                    {"device", longName(std::to_string(i)) + "（ID OLD0）"}, {"route", "外から・203.0.113.9"}});
  }
  writeFile(dir / "history.json", list.dump());
}

// One copy on the phone: Command+C pressed and released, the copied text, then the request for
// the host's clipboard, which must bring that text back. Milliseconds, or a negative value.
double copyRoundTrip(QuicTestClient& client, int n) {
  const std::string text = "コピー " + std::to_string(n);
  auto start = SteadyClock::now();
  client.send(MessageType::key, ByteWriter().u16(0x08).u8(1).u32(8).take());  // C with command
  client.send(MessageType::key, ByteWriter().u16(0x08).u8(0).u32(8).take());
  client.send(MessageType::clipboard, text);
  client.send(MessageType::clipboardRequest, Bytes{});
  while (SteadyClock::now() - start < 30s) {
    auto frame = client.waitFor(MessageType::clipboard, 1s);
    if (frame && toString(frame->payload) == text)
      return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    if (client.connectionClosed()) break;
  }
  return -1;
}

class HostHistoryFloodTest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
    host = std::make_unique<HostProcess>();
    seedHistory(host->dataDir());
    auto error = host->start();
    ASSERT_FALSE(error) << *error;
  }
};

TEST_F(HostHistoryFloodTest, StrangersWithLongNamesCannotStallTheMainThread) {
  auto paired = helloSession(*host, helloJson(HostProcess::code, "登録端末", "paired-1"));
  ASSERT_TRUE(paired.ok()) << paired.ack.dump();
  const std::string token = paired.token();
  ASSERT_FALSE(token.empty());
  paired.client->close();
  auto live = helloSession(*host, helloJson(HostProcess::code, "作業端末", "live-1"));
  ASSERT_TRUE(live.ok()) << live.ack.dump();

  std::atomic<int> answered{0}, unanswered{0};
  const auto floodStart = SteadyClock::now();
  std::vector<std::thread> strangers;
  for (int s = 0; s < kStrangers; ++s)
    strangers.emplace_back([&, s] {
      for (int a = 0; a < kAttempts; ++a) {
        const std::string tag = std::to_string(s * kAttempts + a);
        // Each stranger from an address of its own: one address alone only gets its share.
        auto refused = helloSession(*host, helloJson("00000" + std::to_string(a % 10), longName(tag), "x" + tag),
                                    "127.0.0.1", nullptr, "127.0.3." + std::to_string(s + 1));
        (refused.ack.is_object() && !refused.ok() ? answered : unanswered)++;
        if (refused.client) refused.client->close();
      }
    });
  auto floodDone = [&] { return answered + unanswered >= kStrangers * kAttempts; };

  // The live session only keeps itself alive until half the flood is through; then it copies,
  // the paired device comes back by its token (taking the session over) and copies now and then
  // until the flood ends.
  int pingsSent = 0;
  while (answered + unanswered < kStrangers * kAttempts / 2 && !live.client->connectionClosed()) {
    live.client->send(MessageType::ping, ByteWriter().u32(uint32_t(pingsSent++)).take());
    waitUntil([&] { return answered + unanswered >= kStrangers * kAttempts / 2; }, 1s, 20ms);
  }
  std::vector<double> trips;
  int copies = 0;
  trips.push_back(copyRoundTrip(*live.client, copies++));
  bool hung = trips.back() < 0;
  EXPECT_FALSE(hung) << "the live session's copy " << copies << " went unanswered: " << live.client->closeReason();

  auto start = SteadyClock::now();
  auto back = helloSession(*host, helloJson("", "登録端末", "paired-1", {{"token", token}}));
  const double loginMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  EXPECT_TRUE(back.ok()) << back.ack.dump() << " " << (back.client ? back.client->closeReason() : "");
  if (back.ok()) {
    while (!hung && !floodDone()) {
      trips.push_back(copyRoundTrip(*back.client, copies++));
      hung = trips.back() < 0;
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_FALSE(hung) << "the paired session's copy " << copies << " went unanswered: " << back.client->closeReason();
  }
  for (auto& t : strangers) t.join();
  EXPECT_EQ(unanswered.load(), 0);

  // One more stranger, then the quit at once: its record must still reach the file.
  auto last = helloSession(*host, helloJson("000000", longName("最後"), "last-1"));
  EXPECT_TRUE(last.ack.is_object() && !last.ok()) << last.ack.dump();
  EXPECT_EQ(host->stop(), 0) << host->output();
  Json history = host->history();
  ASSERT_TRUE(history.is_array());
  EXPECT_EQ(history.size(), 2000u);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].value("device", ""), longName("最後") + "（ID LAST）");

  double slowest = trips.empty() ? 0 : *std::max_element(trips.begin(), trips.end());
  const double floodSeconds = std::chrono::duration<double>(SteadyClock::now() - floodStart).count();
  std::printf("%d refused attempts with long names in %.1f s; %zu copies, slowest round trip %.1f ms; paired login %.1f ms\n",
              answered.load(), floodSeconds, trips.size(), slowest, loginMs);
  RecordProperty("slowest_copy_ms", std::to_string(slowest));
  RecordProperty("paired_login_ms", std::to_string(loginMs));
  // A hang bound only: a stall of the main thread behind the flood once took half a minute.
  EXPECT_LT(slowest, 10'000.0);
  EXPECT_LT(loginMs, 10'000.0);
  if (back.client) back.client->close();
  live.client->close();
}

}  // namespace
