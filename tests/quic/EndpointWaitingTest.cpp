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

TEST_F(EndpointWaitingTest, QuietHandshakesBeyondTheBoundCloseTheOldestAndAClientStillGetsIn) {
  restart(60s);  // long enough that only the bound closes anything here
  constexpr size_t count = 200;
  QuicHandshakeFlood flood(clientOptions());
  // One at a time, so that the host accepts them in the order they were started.
  ASSERT_EQ(flood.run(count, 1000, 1), count);
  EXPECT_LE(endpoint->connectionCount(), Endpoint::maxWaiting);
  ASSERT_TRUE(flood.waitOpenAtMost(Endpoint::maxWaiting, 20s)) << flood.open();
  EXPECT_EQ(flood.open(), Endpoint::maxWaiting);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    if (i < count - Endpoint::maxWaiting)
      EXPECT_EQ(flood.ending(i), "closed by the host (code 0x2: too many connections waiting)");
    else
      EXPECT_EQ(flood.ending(i), "");
  }

  // A client that opens its stream is served: as the newest, it pushes the oldest quiet one out.
  QuicTestClient client;
  ASSERT_EQ(client.connect(clientOptions()), std::nullopt);
  client.send(MessageType::hello, std::string_view("{\"v\":1}"));
  auto r = record();
  ASSERT_TRUE(r);
  ASSERT_TRUE(waitUntil([&] { return frameCount(r) == 1; }, 10s));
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
