// ctest-lock: logind
// ctest-lock: notify
// The real host and clients that each send from the UDP port the client before them used, as a
// phone back after a drop does, or as a new socket does when the system hands out the port a
// closed one freed.
#include <gtest/gtest.h>

#include "support/HostFixture.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

class HostTakeOverTest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  }
};

TEST_F(HostTakeOverTest, AClientOnThePortOfTheSessionBeforeItLogsIn) {
  struct Round {
    const char* what;
    const char* deviceId;
    bool vanish;  // the client before it stops without a word; else it closes the connection
  } rounds[] = {
      {"first login", "dev-1", true},
      {"the same device, its session still open", "dev-1", true},
      {"another device, the session still open", "dev-2", true},
      {"the same device after a close", "dev-2", false},
      {"another device after a close", "dev-1", false},
      {"the same device again, the session still open", "dev-1", true},
  };
  startHost();
  std::unique_ptr<QuicTestClient> before;
  uint16_t port = 0;
  uint64_t n = 0;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.what);
    if (before) r.vanish ? before->abandon() : before->close();
    auto options = host->clientOptions();
    options.source = "127.0.0.1";
    options.sourcePort = port;
    auto client = std::make_unique<QuicTestClient>();
    auto error = client->connect(options);
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(port == 0 || client->localPort() == port);
    port = client->localPort();
    client->send(MessageType::hello, helloJson(HostProcess::code, "端末", r.deviceId).dump());
    auto ack = client->waitFor(MessageType::helloAck, 20s);
    ASSERT_TRUE(ack) << "no helloAck: " << client->closeReason() << "\n" << host->log();
    auto answer = Json::parse(ack->payload.begin(), ack->payload.end(), nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.value("ok", false)) << answer.dump();
    // The session lasts: a ping comes back.
    ByteWriter w;
    w.u64(++n);
    Bytes stamp = w.take();
    client->send(MessageType::ping, stamp);
    bool answered = false;
    while (!answered) {
      auto pong = client->waitFor(MessageType::pong, 20s);
      ASSERT_TRUE(pong) << client->closeReason() << "\n" << host->log();
      answered = pong->payload == stamp;
    }
    before = std::move(client);
  }
  session.client = std::move(before);
}

}  // namespace
