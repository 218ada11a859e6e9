// ctest-lock: logind
// ctest-lock: notify
// The real host ends a refused or taken-over client gracefully, and a client that reads its
// stream late (and, like quic-go, loses what it has not read once the connection closes) still
// reads why: the refusal in its helloAck, the takenOver of the session it had.
#include <gtest/gtest.h>

#include <thread>

#include "support/HostProcess.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

constexpr int rounds = 100;

// The host's stream has ended on the client; the client only then, a while later, reads.
std::optional<Frame> readLate(QuicTestClient& client, MessageType type) {
  if (!client.waitClosed(20s)) return std::nullopt;
  std::this_thread::sleep_for(100ms);
  while (auto f = client.nextFrame(0ms))
    if (f->type == type) return f;
  return std::nullopt;
}

QuicTestClient::Options lateReader(const HostProcess& host) {
  auto o = host.clientOptions();
  o.dropUnreadOnClose = true;
  return o;
}

TEST(HostLateReaderTest, RefusedAndTakenOverClientsReadWhyWhenTheyReadLate) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  HostProcess host;
  auto error = host.start();
  ASSERT_FALSE(error) << *error;

  // Refusals: a token the host no longer knows (not counted as a wrong code, so never locked out).
  int refusalsRead = 0;
  for (int i = 0; i < rounds; ++i) {
    QuicTestClient client;
    ASSERT_EQ(client.connect(lateReader(host)), std::nullopt);
    client.send(MessageType::hello, helloJson("", "古い端末", "dev-old", {{"token", "gone-" + std::to_string(i)}}).dump());
    if (auto ack = readLate(client, MessageType::helloAck)) {
      auto json = Json::parse(ack->payload.begin(), ack->payload.end(), nullptr, false);
      refusalsRead += json.is_object() && !json.value("ok", true);
    }
    client.close();
  }
  EXPECT_EQ(refusalsRead, rounds);

  // Take-overs: two paired devices log in by turns, each taking the session from the other.
  std::string tokens[2];
  for (int d = 0; d < 2; ++d) {
    auto s = helloSession(host, helloJson(HostProcess::code, "端末" + std::to_string(d), "dev-" + std::to_string(d)));
    ASSERT_TRUE(s.ok()) << s.ack.dump();
    tokens[d] = s.token();
    s.client->close();
  }
  int takeOversRead = 0;
  std::unique_ptr<QuicTestClient> previous;
  for (int i = 0; i <= rounds; ++i) {
    const int d = i % 2;
    auto client = std::make_unique<QuicTestClient>();
    ASSERT_EQ(client->connect(lateReader(host)), std::nullopt);
    client->send(MessageType::hello,
                 helloJson("", "端末" + std::to_string(d), "dev-" + std::to_string(d), {{"token", tokens[d]}}).dump());
    auto ack = client->waitFor(MessageType::helloAck, 20s);
    ASSERT_TRUE(ack) << i << ": " << client->closeReason();
    if (previous) {
      takeOversRead += bool(readLate(*previous, MessageType::takenOver));
      previous->close();
    }
    previous = std::move(client);
  }
  EXPECT_EQ(takeOversRead, rounds);
  std::printf("read late: %d of %d refusals, %d of %d takenOver\n", refusalsRead, rounds, takeOversRead, rounds);
  EXPECT_EQ(host.stop(), 0) << host.output();
}

}  // namespace
