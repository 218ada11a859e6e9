// The session listener given the relay's lookup: a client that came through one of the relay's
// loopback flows is the peer it stands for (address, port, relayed), while what is sent to it
// still goes to its flow; a loopback client the relay does not know stays itself.
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <mutex>

#include "base/SerialQueue.h"
#include "peers/QuicTestClient.h"
#include "peers/QuicTestIdentity.h"
#include "session/QuicListener.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

TEST(QuicListenerRelayTest, ARelayedClientIsThePeerItStandsForAndIsAnsweredOnItsFlow) {
  SerialQueue queue{"server"};
  auto identity = makeQuicTestIdentity();
  // A port for the relayed flow, taken before it sends anything.
  uint16_t flowPort;
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    flowPort = probe.local_endpoint().port();
  }
  QuicListener listener(queue);
  listener.relayedPeer = [flowPort](const Quic::Address& from) -> std::optional<Quic::Address> {
    if (from.ip == "127.0.0.1" && from.port == flowPort) return Quic::Address{"198.51.100.7", 50007};
    return std::nullopt;
  };
  std::mutex mutex;
  std::vector<std::shared_ptr<Connection>> connections;
  listener.onConnection = [&](std::shared_ptr<Connection> c) {
    c->send(Message::frame(MessageType::helloAck, std::string_view("{}")), {});
    std::lock_guard lock(mutex);
    connections.push_back(c);
  };
  ASSERT_EQ(listener.listen(0, TlsIdentity{identity.certificateDer, identity.key}), std::nullopt);

  struct Case {
    uint16_t sourcePort;
    PeerAddress expected;
  };
  QuicTestClient::Options options;
  options.port = listener.port();
  options.pin = identity.fingerprint;
  const Case cases[] = {{flowPort, {"198.51.100.7", 50007, true}}, {0, {"127.0.0.1", 0, false}}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    options.sourcePort = cases[i].sourcePort;
    QuicTestClient client;
    ASSERT_EQ(client.connect(options), std::nullopt);
    client.send(MessageType::hello, std::string_view("{}"));
    // The answer reaches the client on its own socket.
    EXPECT_TRUE(client.waitFor(MessageType::helloAck, 10s));
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mutex);
      ASSERT_EQ(connections.size(), i + 1);
      c = connections.back();
    }
    auto remote = c->remote();
    ASSERT_TRUE(remote);
    auto expected = cases[i].expected;
    if (!expected.port) expected.port = client.localPort();
    EXPECT_EQ(*remote, expected) << remote->ip << ":" << remote->port;
    queue.sync([c] { c->cancel(); });
  }
  queue.sync([&] { connections.clear(); });
}

}  // namespace
