// ctest-lock: logind
// ctest-lock: notify
// The real host reached only through a TURN relay: coturn on loopback holds an allocation for the
// relay bridge, which passes every relayed peer to the host's listener over a loopback flow of its
// own. The project's QUIC client dials nothing but the relayed address, as a remote phone would.
// The bridge runs in the test, so to the host each flow is a genuine loopback client (its own
// relay is tested in HostRemoteTest). The test picture stands in for the screen, so the shared X
// server is left alone.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <random>

#include "reachability/HostRelay.h"
#include "reachability/UdpSocket.h"
#include "streaming/StreamDecoder.h"
#include "support/HostFixture.h"
#include "support/PrivateCoturn.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

class HostRelayE2ETest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
    if (auto why = PrivateCoturn::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(coturn.start()) << coturn.log();
    ASSERT_NO_FATAL_FAILURE(startHost(Json{{"testPattern", true}}));

    relay = HostRelay::make(host->port());
    auto started = std::make_shared<std::promise<std::optional<Candidate>>>();
    auto candidate = started->get_future();
    relay->start({coturn.user(), coturn.secret(), "127.0.0.1", coturn.port()},
                 [started](std::optional<Candidate> c) { started->set_value(c); });
    auto relayed = candidate.get();
    ASSERT_TRUE(relayed) << coturn.log();
    relayedPort = uint16_t(relayed->port);
    // As for a connect request: the client's address is permitted before it dials.
    permit({"127.0.0.1"});
  }

  // One connect request's addresses, as the host's controller hands them to its relay.
  void permit(std::vector<std::string> ips) {
    auto permitted = std::make_shared<std::promise<void>>();
    auto done = permitted->get_future();
    relay->permit(std::move(ips), [permitted] { permitted->set_value(); });
    done.get();
  }

  // Connects to the relayed address only, sends the hello and waits for the answer.
  ClientSession dial(const std::string& deviceName, const std::string& deviceId) {
    ClientSession s;
    s.client = std::make_unique<QuicTestClient>();
    QuicTestClient::Options options;
    options.host = "127.0.0.1";
    options.port = relayedPort;
    options.pin = host->fingerprint();
    if (auto error = s.client->connect(options, 20s)) {
      ADD_FAILURE() << "connect through the relay: " << *error << "\n" << coturn.log();
      return s;
    }
    s.client->send(MessageType::hello, helloJson(HostProcess::code, deviceName, deviceId).dump());
    if (auto ack = s.client->waitFor(MessageType::helloAck, 20s))
      s.ack = Json::parse(ack->payload.begin(), ack->payload.end(), nullptr, false);
    return s;
  }


  std::vector<std::string> historyRoutes() {
    std::vector<std::string> routes;
    Json h = host->history();
    if (h.is_array())
      for (auto& e : h) routes.push_back(e.value("route", ""));
    return routes;
  }

  PrivateCoturn coturn;
  std::shared_ptr<HostRelay> relay;
  uint16_t relayedPort = 0;
};

TEST_F(HostRelayE2ETest, AClientDiallingOnlyTheRelayedAddressAuthenticatesAndStreams) {
  auto s = dial("中継の端末", "dev-relay");
  ASSERT_TRUE(s.ok()) << s.ack.dump() << "\n" << host->log();
  EXPECT_TRUE(streams(*s.client, 20));
  s.client->send(MessageType::ping, toBytes("through the relay"));
  auto pong = s.client->waitFor(MessageType::pong, 20s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(toString(pong->payload), "through the relay");
  EXPECT_EQ(relay->flowCount(), 1u);
  // The relay is not the host's own: to the host this is a loopback peer, not a relayed one.
  ASSERT_TRUE(waitUntil([&] { return !historyRoutes().empty(); }, 10s));
  EXPECT_EQ(historyRoutes(), (std::vector<std::string>{"同じ Wi-Fi・127.0.0.1"}));
}

TEST_F(HostRelayE2ETest, TwoClientsGetTwoFlows) {
  auto first = dial("一台目", "dev-1");
  ASSERT_TRUE(first.ok()) << first.ack.dump();
  auto second = dial("二台目", "dev-2");
  ASSERT_TRUE(second.ok()) << second.ack.dump();
  EXPECT_EQ(relay->flowCount(), 2u);
  // Each is its own peer to the host: the newcomer takes over, the first is told so.
  auto taken = first.client->waitFor(MessageType::takenOver, 20s);
  ASSERT_TRUE(taken) << first.client->closeReason();
  EXPECT_EQ(toString(taken->payload), "二台目");
  EXPECT_TRUE(streams(*second.client, 10));
  ASSERT_TRUE(waitUntil([&] { return historyRoutes().size() >= 2; }, 10s));
  EXPECT_EQ(historyRoutes(), (std::vector<std::string>{"同じ Wi-Fi・127.0.0.1", "同じ Wi-Fi・127.0.0.1"}));
}

// 10,000 random datagrams from 900 ports of another permitted address at the relayed address:
// that address gets its share of flows and no more, the streaming client's flow stays, the host
// shrugs the junk off, the session goes on and a newcomer still gets in.
TEST_F(HostRelayE2ETest, NineHundredPortsSendingJunkLeaveTheSessionWorking) {
  auto s = dial("中継の端末", "dev-relay");
  ASSERT_TRUE(s.ok()) << s.ack.dump();
  permit({"127.0.0.2"});
  std::mt19937 rng(99);
  std::vector<std::unique_ptr<UdpSocket>> peers;
  for (int i = 0; i < 900; ++i) peers.push_back(std::make_unique<UdpSocket>("127.0.0.2"));
  for (int i = 0; i < 10000; ++i) {
    Bytes junk(1 + rng() % 1400);
    for (auto& b : junk) b = uint8_t(rng());
    peers[size_t(i) % peers.size()]->sendTo("127.0.0.1", relayedPort, junk);
    if (i % 300 == 299) std::this_thread::sleep_for(2ms);  // a pace the path can carry
  }
  EXPECT_LE(relay->flowCount(), 1 + HostRelay::maxFlowsPerAddress);
  EXPECT_TRUE(host->running());
  s.client->send(MessageType::ping, toBytes("still there"));
  auto pong = s.client->waitFor(MessageType::pong, 20s);
  ASSERT_TRUE(pong) << s.client->closeReason();
  EXPECT_EQ(toString(pong->payload), "still there");
  auto newcomer = dial("後から来た端末", "dev-late");
  EXPECT_TRUE(newcomer.ok()) << newcomer.ack.dump();
  EXPECT_TRUE(streams(*newcomer.client, 5));
}

// One connect request names eight addresses whose 32 ports each keep sending: they hold one
// request's share of the relay's flows, and the client of the next request still gets a flow and
// logs in while they go on.
TEST_F(HostRelayE2ETest, OneRequestHoldingItsFlowsLeavesRoomForTheNextClient) {
  std::vector<std::string> addresses;
  for (int i = 2; i <= 9; ++i) addresses.push_back("127.0.0." + std::to_string(i));
  permit(addresses);
  std::vector<std::unique_ptr<UdpSocket>> holders;
  for (int i = 0; i < 8 * 32; ++i) holders.push_back(std::make_unique<UdpSocket>(addresses[size_t(i) / 32]));
  std::atomic<bool> stop{false};
  std::thread keepBusy([&] {
    while (!stop) {
      for (size_t i = 0; i < holders.size() && !stop; ++i) {
        holders[i]->sendTo("127.0.0.1", relayedPort, Bytes(100, uint8_t(i)));
        if (i % 50 == 49) std::this_thread::sleep_for(2ms);  // a pace the path can carry
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return relay->flowCount() >= HostRelay::maxFlowsPerRequest; }, 10s)) << relay->flowCount();
  permit({"127.0.0.1"});  // the next connect request
  auto s = dial("次の端末", "dev-next");
  EXPECT_TRUE(s.ok()) << s.ack.dump() << " with " << relay->flowCount() << " flows";
  if (s.ok()) EXPECT_TRUE(streams(*s.client, 5));
  EXPECT_LE(relay->flowCount(), HostRelay::maxFlowsPerRequest + 1);
  stop = true;
  keepBusy.join();
}

}  // namespace
