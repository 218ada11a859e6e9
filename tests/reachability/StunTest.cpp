#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/Encoding.h"
#include "peers/QuicTestClient.h"
#include "reachability/OnceFlag.h"
#include "reachability/STUN.h"
#include "reachability/ReachFixture.h"
#include "reachability/UdpSocket.h"
#include "support/PrivateCoturn.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// A Binding success response carrying the given attributes.
Bytes reply(const Bytes& transactionId, const StunAttributes& attributes) {
  return *encodeStunMessage(0x0101, transactionId, attributes);
}

Bytes transactionIdOf(const UdpSocket::Datagram& d) { return Bytes(d.bytes.begin() + 8, d.bytes.begin() + 20); }

class StunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(listener.listenError, std::nullopt);
    ASSERT_NE(listener.port(), 0);
  }

  // Starts discover; the answer arrives in the future.
  std::future<std::optional<StunMapping>> discoverLater(double timeout, std::vector<STUN::Server> servers) {
    auto done = std::make_shared<std::promise<std::optional<StunMapping>>>();
    auto result = done->get_future();
    STUN::discover(listener.socket, timeout, [done](std::optional<StunMapping> m) { done->set_value(m); },
                   std::move(servers));
    return result;
  }

  RealListener listener;
};

TEST_F(StunTest, CoturnSeesTheListenersPortAfterASilentServerAndQuicWorksThere) {
  if (auto why = PrivateCoturn::unavailable()) GTEST_SKIP() << *why;
  PrivateCoturn coturn;
  ASSERT_TRUE(coturn.start()) << coturn.log();
  UdpSocket silent;
  std::atomic<int> connections{0};
  listener.listener->onConnection = [&](std::shared_ptr<Connection>) { ++connections; };

  auto mapping = discoverNow(listener.socket, 1.0, {{"127.0.0.1", silent.port()}, {"127.0.0.1", coturn.port()}});
  ASSERT_TRUE(mapping);
  EXPECT_EQ(*mapping, (StunMapping{"127.0.0.1", listener.port()}));

  // The silent server cost one time-out: the request at once and again 0.4 s later, both from
  // the listening port, 20 bytes with one transaction id.
  auto first = silent.receive(0ms), second = silent.receive(0ms);
  ASSERT_TRUE(first && second);
  for (const auto* d : {&*first, &*second}) {
    EXPECT_EQ(d->port, listener.port());
    ASSERT_EQ(d->bytes.size(), 20u);
    EXPECT_EQ(hex(Bytes(d->bytes.begin(), d->bytes.begin() + 8)), "000100002112a442");
  }
  EXPECT_EQ(transactionIdOf(*first), transactionIdOf(*second));
  // Timers never fire early; the slack covers the server queue's delay of the first send.
  EXPECT_GE(second->arrival - first->arrival, 300ms);
  EXPECT_FALSE(silent.receive(0ms));

  // The port that the server saw is the QUIC listener's own.
  QuicTestClient client;
  ASSERT_EQ(client.connect({"127.0.0.1", mapping->port, listener.identity.fingerprint}), std::nullopt);
  client.send(MessageType::ping, Bytes{});
  EXPECT_TRUE(waitUntil([&] { return connections == 1; }));
}

TEST_F(StunTest, NoSecondRequestAfterTheQueryEnded) {
  UdpSocket silent;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(discoverNow(listener.socket, 0.2, {{"127.0.0.1", silent.port()}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_TRUE(silent.receive());
  // The resend would be due 0.4 s after the first: wait well past it.
  EXPECT_FALSE(silent.receive(1000ms));
}

TEST_F(StunTest, TheFirstReplyFromTheQueriedServerDecides) {
  // Each scripted server answers the first request it gets with the bytes its script makes.
  struct Server {
    const char* name;
    std::function<Bytes(const Bytes& transactionId)> answer;
    std::optional<StunMapping> expected;
  };
  const Server servers[] = {
      {"a mapping", [](const Bytes& id) { return reply(id, {{0x0020, *encodeXorAddress("203.0.113.9", 4242)}}); },
       StunMapping{"203.0.113.9", 4242}},
      {"another transaction id",
       [](const Bytes& id) {
         Bytes other = id;
         other[0] ^= 1;
         return reply(other, {{0x0020, *encodeXorAddress("203.0.113.9", 4242)}});
       },
       std::nullopt},
      // 20 bytes: under the smallest QUIC packet, still handed over as STUN.
      {"no attributes", [](const Bytes& id) { return reply(id, {}); }, std::nullopt},
      {"only IPv6", [](const Bytes& id) { return reply(id, {{0x0020, Bytes(20, 0x02)}}); }, std::nullopt},
  };
  for (const auto& s : servers) {
    UdpSocket server;
    // A long time-out: an answer that did not decide would leave the query hanging.
    auto result = discoverLater(60, {{"127.0.0.1", server.port()}});
    auto request = server.receive();
    ASSERT_TRUE(request) << s.name;
    server.sendTo("127.0.0.1", request->port, s.answer(transactionIdOf(*request)));
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << s.name;
    EXPECT_EQ(result.get(), s.expected) << s.name;
  }
}

TEST_F(StunTest, RepliesFromOtherSendersAreNotTheQuerys) {
  UdpSocket server, stranger;
  auto result = discoverLater(60, {{"127.0.0.1", server.port()}});
  auto request = server.receive();
  ASSERT_TRUE(request);
  Bytes id = transactionIdOf(*request);
  // Right transaction id, wrong sender: not handed to the query.
  stranger.sendTo("127.0.0.1", request->port, reply(id, {{0x0020, *encodeXorAddress("198.51.100.1", 1)}}));
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
  server.sendTo("127.0.0.1", request->port, reply(id, {{0x0020, *encodeXorAddress("198.51.100.2", 2)}}));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), (StunMapping{"198.51.100.2", 2}));
}

TEST_F(StunTest, ServersAreAskedOneAfterTheOtherUntilOneAnswers) {
  UdpSocket refusing, answering, never;
  auto result = discoverLater(60, {{"127.0.0.1", refusing.port()},
                                   {"127.0.0.1", answering.port()},
                                   {"127.0.0.1", never.port()}});
  auto r1 = refusing.receive();
  ASSERT_TRUE(r1);
  EXPECT_FALSE(answering.receive(100ms));  // strictly one after the other
  refusing.sendTo("127.0.0.1", r1->port, reply(transactionIdOf(*r1), {}));
  auto r2 = answering.receive();
  ASSERT_TRUE(r2);
  EXPECT_NE(transactionIdOf(*r1), transactionIdOf(*r2));  // a new id for each server
  answering.sendTo("127.0.0.1", r2->port, reply(transactionIdOf(*r2), {{0x0001, Bytes{0, 1, 0, 80, 10, 0, 0, 1}}}));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), (StunMapping{"10.0.0.1", 80}));
  EXPECT_FALSE(never.receive(500ms));
}

TEST_F(StunTest, NoListenerGivesNothingAtOnce) {
  UdpSocket server;
  auto unattached = ListenerSocket::make();
  auto done = std::make_shared<std::promise<std::optional<StunMapping>>>();
  auto result = done->get_future();
  STUN::discover(unattached, 60, [done](auto m) { done->set_value(m); }, {{"127.0.0.1", server.port()}});
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result.get());

  // Once the listener has gone, nothing is sent from its old port either.
  listener.listener.reset();
  EXPECT_EQ(listener.socket->port(), 0);
  EXPECT_FALSE(listener.socket->send({"127.0.0.1", server.port()}, toBytes("x")));
  auto late = discoverLater(60, {{"127.0.0.1", server.port()}});
  ASSERT_EQ(late.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(late.get());
  EXPECT_FALSE(server.receive(200ms));
}

TEST(StunServers, TheBuiltInListHasThreeServersInOrder) {
  const auto& servers = STUN::builtInServers();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].port, 19302);
  EXPECT_EQ(servers[1].port, 3478);
  EXPECT_EQ(servers[2].port, 19302);
  for (const auto& s : servers) EXPECT_FALSE(s.host.empty());
}

TEST(OnceFlagTest, ExactlyOneOfManyRacingClaimsWins) {
  for (int round = 0; round < 20; ++round) {
    OnceFlag flag;
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { wins += flag.claim() ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1);
    EXPECT_FALSE(flag.claim());
  }
}

}  // namespace
