// Connections that complete the handshake but never open their stream: bounded in number and
// in time, so that they can never keep a client out.
#include <thread>

#include "quic/QuicFixture.h"

using namespace LHTest;
using namespace std::chrono_literals;
using LH::Bytes;
using LH::MessageType;
using LH::Quic::Endpoint;

namespace {

class EndpointWaitingTest : public QuicFixture {
 protected:
  void restart(std::chrono::milliseconds streamWait) {
    endpoint.reset();
    start(true, streamWait);
  }
  bool closed(const std::shared_ptr<Record>& r) {
    std::lock_guard lock(mutex);
    return r->closedCount > 0;
  }
};

// One address's quiet handshakes take only its own share of the waiting places: its oldest make
// room for its newest, and a client from another address that has not sent its hello yet keeps
// its place however many come.
TEST_F(EndpointWaitingTest, QuietHandshakesOfOneSourceTakeOnlyItsShareAndAnotherSourceKeepsItsPlace) {
  restart(60s);  // long enough that only the bound closes anything here
  QuicTestClient client;
  auto fromElsewhere = clientOptions();
  fromElsewhere.source = "127.0.0.2";
  ASSERT_EQ(client.connect(fromElsewhere), std::nullopt);

  constexpr size_t count = 200;
  QuicHandshakeFlood flood(clientOptions());
  // One at a time, so that the host accepts them in the order they were started.
  ASSERT_EQ(flood.run(count, 1000, 1), count);
  ASSERT_TRUE(flood.waitOpenAtMost(Endpoint::maxWaitingPerSource, 20s)) << flood.open();
  EXPECT_EQ(flood.open(), Endpoint::maxWaitingPerSource);
  EXPECT_LE(endpoint->connectionCount(), Endpoint::maxWaitingPerSource + 1);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    if (i < count - Endpoint::maxWaitingPerSource)
      EXPECT_EQ(flood.ending(i), "closed by the host (code 0x2: too many connections waiting)");
    else
      EXPECT_EQ(flood.ending(i), "");
  }

  // The client opens its stream now and is served.
  EXPECT_FALSE(client.connectionClosed()) << client.closeReason();
  client.send(MessageType::hello, std::string_view("{\"v\":1}"));
  auto r = record();
  ASSERT_TRUE(r);
  ASSERT_TRUE(waitUntil([&] { return frameCount(r) == 1; }, 10s));
  EXPECT_EQ(r->connection->remote().ip, "127.0.0.2");
  queue.post([c = r->connection] { c->send(LH::Message::frame(MessageType::helloAck, std::string_view("{}"))); });
  EXPECT_TRUE(client.waitFor(MessageType::helloAck, 10s));
  EXPECT_FALSE(closed(r));
  std::lock_guard lock(mutex);
  EXPECT_EQ(records.size(), 1u);  // none of the quiet ones was ever handed over
}

TEST_F(EndpointWaitingTest, AConnectionWithoutItsStreamIsClosedAfterTheWaitOneWithItStays) {
  restart(300ms);
  QuicHandshakeFlood quiet(clientOptions());
  ASSERT_EQ(quiet.run(1), 1u);
  QuicTestClient client;
  ASSERT_EQ(client.connect(clientOptions()), std::nullopt);
  client.send(MessageType::ping, Bytes{1});
  auto r = record();
  ASSERT_TRUE(r);

  // Pings keep the quiet one alive as far as QUIC goes; the wait ends it all the same.
  ASSERT_TRUE(quiet.waitOpenAtMost(0, 20s));
  EXPECT_EQ(quiet.ending(0), "closed by the host (code 0x2: no stream in time)");
  EXPECT_TRUE(waitUntil([&] { return endpoint->connectionCount() == 1; }, 10s)) << endpoint->connectionCount();

  // The client with a stream outlived the wait and is still served.
  std::this_thread::sleep_for(600ms);
  client.send(MessageType::ping, Bytes{2});
  EXPECT_TRUE(waitUntil([&] { return frameCount(r) == 2; }, 10s));
  EXPECT_FALSE(closed(r));
  EXPECT_FALSE(client.connectionClosed());
  std::lock_guard lock(mutex);
  EXPECT_EQ(records.size(), 1u);
}

}  // namespace
