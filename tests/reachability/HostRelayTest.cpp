#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/Log.h"
#include "reachability/HostRelay.h"
#include "reachability/ListenerSocket.h"
#include "reachability/TurnRig.h"
#include "session/ListenerPort.h"
#include "support/PrivateCoturn.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// The log goes to a private home.
LHTest::TempHome gHome;

using Socket = FakeRelayContext::Socket;

std::string logText() {
  Log::flush();
  return readFile(Log::file());
}

// A relay for a listener on port 47800, on virtual time; the test plays the TURN server and the
// listener.
struct RelayRig {
  static constexpr uint16_t listenPort = 47800;

  // Starts a client; with `answer`, its server grants the allocation at once.
  std::shared_ptr<Socket> start(bool grant = true, uint16_t relayPort = 50000) {
    size_t before = ctx->sockets.size();
    relay->start({"alice", "pa55", "turn.example", 3478},
                 [this](std::optional<Candidate> c) { results.push_back(std::move(c)); });
    ctx->drain();
    auto server = ctx->sockets.at(before);
    server->ready();
    ctx->drain();
    if (grant) {
      auto first = sorted(server->take()).stun.at(0);
      server->deliver(refuse(first, 401, {{StunAttribute::realm, toBytes(kRealm)}, {StunAttribute::nonce, toBytes(kNonce)}}));
      ctx->drain();
      server->deliver(answer(sorted(server->take()).stun.at(0), allocatedAttrs("198.51.100.7", relayPort), key));
      ctx->drain();
    }
    return server;
  }
  // Answers every request on a TURN socket with a signed success.
  Wire serve(Socket& server) {
    Wire w = sorted(server.take());
    for (auto& m : w.stun)
      if ((m.type & 0x0110) == 0) server.deliver(answer(m, {}, key));
    ctx->drain();
    return w;
  }
  // Virtual time passes while the TURN server answers everything.
  void advanceServing(Socket& server, double to) {
    while (ctx->now() < to) {
      ctx->advance(std::min(10.0, to - ctx->now()));
      serve(server);
    }
  }
  // A connect request names these peers' addresses and the TURN server grants the permissions.
  void request(Socket& server, std::vector<std::string> ips) {
    relay->permit(std::move(ips));
    ctx->drain();
    serve(server);
  }
  void fromPeer(Socket& server, const std::string& ip, uint16_t port, const std::string& text) {
    server.deliver(dataIndication(ip, port, toBytes(text)));
    ctx->drain();
  }
  // The loopback flows, in order of opening.
  std::vector<std::shared_ptr<Socket>> flows() {
    std::vector<std::shared_ptr<Socket>> out;
    for (auto& s : ctx->sockets)
      if (s->host == "127.0.0.1" && s->port == listenPort) out.push_back(s);
    return out;
  }
  std::vector<std::shared_ptr<Socket>> openFlows() {
    auto all = flows();
    std::erase_if(all, [](auto& s) { return s->closed; });
    return all;
  }

  std::shared_ptr<FakeRelayContext> ctx = std::make_shared<FakeRelayContext>();
  std::shared_ptr<HostRelay> relay = HostRelay::make(listenPort, ctx);
  Bytes key = longTermKey("alice", kRealm, "pa55");
  std::vector<std::optional<Candidate>> results;
};

std::vector<std::string> texts(const std::vector<Bytes>& datagrams) {
  std::vector<std::string> out;
  for (auto& d : datagrams) out.push_back(toString(d));
  return out;
}

// ---- The relay's rules on virtual time ----

TEST(HostRelayRules, EachPeerGetsItsOwnFlowAndRepliesGoBackThroughTheClient) {
  RelayRig r;
  auto server = r.start();
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0], (Candidate{"relay", "198.51.100.7", 50000}));
  EXPECT_NE(logText().find("中継サーバーの住所を借りました"), std::string::npos);

  r.fromPeer(*server, "203.0.113.5", 50000, "p1");
  r.fromPeer(*server, "203.0.113.5", 50000, "p2");
  auto flows = r.flows();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(texts(flows[0]->take()), (std::vector<std::string>{"p1", "p2"}));

  // The listener's reply goes to that peer through the TURN client.
  flows[0]->deliver(toBytes("r1"));
  r.ctx->drain();
  Wire out = sorted(server->take());
  ASSERT_EQ(out.stun.size(), 2u);
  EXPECT_EQ(out.stun[0].type, StunType::channelBind);
  EXPECT_EQ(out.stun[1].type, StunType::sendIndication);
  EXPECT_EQ(out.stun[1].peer(), (std::pair<std::string, uint16_t>{"203.0.113.5", 50000}));
  EXPECT_EQ(out.stun[1].text(StunAttribute::data), "r1");

  // Same address, another port: another flow, another local port.
  r.fromPeer(*server, "203.0.113.5", 50001, "q1");
  flows = r.flows();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(texts(flows[1]->take()), (std::vector<std::string>{"q1"}));
  EXPECT_NE(flows[0]->localPort, flows[1]->localPort);
  EXPECT_EQ(r.relay->flowCount(), 2u);
}

// Sweeps run every 30 s from the first start; a flow goes at the first sweep more than 120 s
// after its last datagram in either direction, and the peer's next datagram opens a new one.
TEST(HostRelayRules, IdleFlowsAreSweptAndComeBackAsNewFlows) {
  RelayRig r;
  auto server = r.start();
  r.fromPeer(*server, "192.0.2.1", 1, "a");  // last used at 0
  r.fromPeer(*server, "192.0.2.2", 2, "b");
  r.fromPeer(*server, "192.0.2.3", 3, "c");
  auto flows = r.flows();
  r.ctx->advanceTo(31);
  r.fromPeer(*server, "192.0.2.2", 2, "b");  // last used at 31
  r.ctx->advanceTo(100);
  flows[2]->deliver(toBytes("reply"));  // the listener's reply counts as use: last used at 100
  struct Step {
    double at;
    std::vector<bool> open;
  } steps[] = {{149, {true, true, true}},  {150, {false, true, true}}, {179, {false, true, true}},
               {180, {false, false, true}}, {239, {false, false, true}}, {240, {false, false, false}}};
  for (auto& s : steps) {
    r.ctx->advanceTo(s.at);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(!flows[i]->closed, s.open[i]) << "flow " << i << " at " << s.at;
  }
  EXPECT_EQ(r.relay->flowCount(), 0u);
  r.fromPeer(*server, "192.0.2.1", 1, "a again");
  ASSERT_EQ(r.flows().size(), 4u);
  EXPECT_EQ(texts(r.flows()[3]->take()), (std::vector<std::string>{"a again"}));
  EXPECT_NE(r.flows()[3]->localPort, flows[0]->localPort);
}

TEST(HostRelayRules, RenewalIsNeededWithoutAClientWhenItIsLostAndAfterTwelveHours) {
  RelayRig r;
  EXPECT_TRUE(r.relay->needsRenewal());
  EXPECT_EQ(r.relay->relayCandidate(), std::nullopt);
  EXPECT_EQ(r.relay->turn(), nullptr);
  auto server = r.start();
  const Candidate relayed{"relay", "198.51.100.7", 50000};
  struct Step {
    double at;
    bool renew;
  } steps[] = {{1, false}, {43200, false}, {43201, true}};
  for (auto s : steps) {
    r.advanceServing(*server, s.at);
    EXPECT_EQ(r.relay->needsRenewal(), s.renew) << s.at;
    EXPECT_EQ(r.relay->relayCandidate(), relayed) << s.at;  // still alive all along
  }

  // Lost: the Refresh at 300 s goes unanswered and is given up at 307.5 s.
  RelayRig lost;
  lost.start();
  lost.ctx->advanceTo(307.4);
  EXPECT_FALSE(lost.relay->needsRenewal());
  lost.ctx->advanceTo(307.6);
  EXPECT_TRUE(lost.relay->needsRenewal());
  EXPECT_EQ(lost.relay->relayCandidate(), std::nullopt);
  EXPECT_NE(lost.relay->turn(), nullptr);  // stays current until a start succeeds
}

TEST(HostRelayRules, AFailedStartKeepsTheCurrentClientAndASuccessfulOneReplacesIt) {
  RelayRig r;
  auto first = r.start();
  auto client = r.relay->turn();
  r.fromPeer(*first, "203.0.113.5", 50000, "p1");

  auto silent = r.start(false);
  r.ctx->advanceTo(3.99);
  EXPECT_EQ(r.results.size(), 1u);
  r.ctx->advanceTo(4);
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[1], std::nullopt);
  EXPECT_NE(logText().find("中継サーバーに住所を借りられませんでした"), std::string::npos);
  EXPECT_EQ(r.relay->turn(), client);
  EXPECT_EQ(r.relay->relayCandidate(), (Candidate{"relay", "198.51.100.7", 50000}));
  r.ctx->advanceTo(4.3);
  EXPECT_TRUE(silent->closed);
  EXPECT_FALSE(first->closed);

  first->take();
  auto next = r.start(true, 50001);
  ASSERT_EQ(r.results.size(), 3u);
  EXPECT_EQ(r.results[2], (Candidate{"relay", "198.51.100.7", 50001}));
  EXPECT_NE(r.relay->turn(), client);
  // The earlier client gives its allocation back.
  auto release = sorted(first->take()).stun;
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(release[0].type, StunType::refresh);
  EXPECT_EQ(release[0].lifetime(), 0u);
  // The flow lives on; its replies now leave through the new client.
  next->take();
  r.flows()[0]->deliver(toBytes("r1"));
  r.ctx->drain();
  auto out = sorted(next->take()).stun;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].text(StunAttribute::data), "r1");
  EXPECT_TRUE(first->take().empty());
}

// One address sprays 900 ports: it gets its share of flows and no more, and the live peer's flow
// is never pushed out. Other addresses fill the table up to its cap; beyond the cap a newcomer is
// refused until a flow has been idle for 120 s, and then it takes that flow's place at once.
TEST(HostRelayRules, FlowsBeyondTheLimitsAreRefusedAndLiveOnesStay) {
  RelayRig r;
  auto server = r.start();
  r.fromPeer(*server, "203.0.113.5", 50000, "live");
  for (uint16_t i = 0; i < 900; ++i) r.fromPeer(*server, "192.0.2.9", uint16_t(1000 + i), "spray");
  EXPECT_EQ(r.relay->flowCount(), 1 + HostRelay::maxFlowsPerAddress);
  r.ctx->advanceTo(60);
  r.fromPeer(*server, "203.0.113.5", 50000, "still me");
  auto live = r.flows().at(0);
  EXPECT_FALSE(live->closed);
  EXPECT_EQ(texts(live->take()), (std::vector<std::string>{"live", "still me"}));

  // Other addresses take their shares until the table is full.
  size_t more = HostRelay::maxFlows - r.relay->flowCount();
  for (size_t i = 0; i < more; ++i)
    r.fromPeer(*server, "198.18.0." + std::to_string(i / HostRelay::maxFlowsPerAddress), uint16_t(2000 + i), "fill");
  EXPECT_EQ(r.relay->flowCount(), HostRelay::maxFlows);
  const size_t opened = r.flows().size();
  r.fromPeer(*server, "198.18.1.1", 3000, "refused");
  EXPECT_EQ(r.flows().size(), opened);
  EXPECT_FALSE(live->closed);

  // The spray's flows have been idle for more than 120 s at 121: the newcomer gets one of their
  // places without waiting for the sweep; the live flow, used at 60, stays.
  r.ctx->advanceTo(121);
  r.fromPeer(*server, "198.18.1.1", 3000, "welcome");
  EXPECT_EQ(texts(r.flows().back()->take()), (std::vector<std::string>{"welcome"}));
  EXPECT_LE(r.relay->flowCount(), HostRelay::maxFlows);
  EXPECT_FALSE(live->closed);
}

// A start begun earlier that finishes after a later one does not replace it: the later client
// stays current, and a permit waiting on it returns with its answer.
TEST(HostRelayRules, AnOlderStartThatFinishesLateDoesNotReplaceTheCurrentClient) {
  RelayRig r;
  auto slow = r.start(false);
  auto first = sorted(slow->take()).stun.at(0);
  auto current = r.start(true, 50001);
  auto client = r.relay->turn();
  ASSERT_NE(client, nullptr);
  bool permitted = false;
  client->permit({"203.0.113.5"}, [&] { permitted = true; });
  r.ctx->drain();
  auto permission = sorted(current->take()).stun.at(0);
  ASSERT_EQ(permission.type, StunType::createPermission);

  slow->deliver(refuse(first, 401, {{StunAttribute::realm, toBytes(kRealm)}, {StunAttribute::nonce, toBytes(kNonce)}}));
  r.ctx->drain();
  slow->deliver(answer(sorted(slow->take()).stun.at(0), allocatedAttrs("198.51.100.7", 50002), r.key));
  r.ctx->drain();
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[1], std::nullopt);
  EXPECT_EQ(r.relay->turn(), client);
  EXPECT_EQ(r.relay->relayCandidate(), (Candidate{"relay", "198.51.100.7", 50001}));
  EXPECT_FALSE(current->closed);
  // The late allocation is given back.
  auto release = sorted(slow->take()).stun;
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(release[0].lifetime(), 0u);

  current->deliver(answer(permission, {}, r.key));
  r.ctx->drain();
  EXPECT_TRUE(permitted);
}

// The listener asks which real peer a loopback source stands for: each flow's own port answers
// with its peer while the flow lives; any other source, and a flow that has gone, answer nothing.
TEST(HostRelayRules, EachFlowsLoopbackSourceNamesItsPeerWhileTheFlowLives) {
  RelayRig r;
  auto server = r.start();
  r.fromPeer(*server, "203.0.113.5", 50000, "a");
  r.fromPeer(*server, "198.51.100.20", 61000, "b");
  auto flows = r.flows();
  ASSERT_EQ(flows.size(), 2u);
  struct {
    Quic::Address from;
    std::optional<Quic::Address> peer;
  } cases[] = {{{"127.0.0.1", flows[0]->localPort}, Quic::Address{"203.0.113.5", 50000}},
               {{"127.0.0.1", flows[1]->localPort}, Quic::Address{"198.51.100.20", 61000}},
               {{"127.0.0.2", flows[0]->localPort}, std::nullopt},
               {{"::1", flows[0]->localPort}, std::nullopt},
               {{"127.0.0.1", uint16_t(flows[1]->localPort + 1)}, std::nullopt},
               {{"203.0.113.5", 50000}, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(r.relay->relayedPeer(c.from), c.peer) << c.from.ip << ":" << c.from.port;

  flows[0]->end();
  r.ctx->drain();
  EXPECT_EQ(r.relay->relayedPeer({"127.0.0.1", flows[0]->localPort}), std::nullopt);
  r.ctx->advanceTo(200);  // swept
  EXPECT_EQ(r.relay->relayedPeer({"127.0.0.1", flows[1]->localPort}), std::nullopt);
}

// The addresses of one connect request share one request's worth of flows, however many there
// are. When the table is full, a newer request's peer pushes out the least recently used flow of
// the largest set, never of a set that would end up smaller than its own; addresses no request
// named are refused as before.
TEST(HostRelayRules, OneRequestsAddressesShareOneShareAndANewerRequestFindsRoom) {
  RelayRig r;
  auto server = r.start();
  r.request(*server, {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6", "192.0.2.7", "192.0.2.8"});
  for (int a = 1; a <= 8; ++a)
    for (uint16_t p = 0; p < 32; ++p) r.fromPeer(*server, "192.0.2." + std::to_string(a), uint16_t(1000 + p), "x");
  EXPECT_EQ(r.relay->flowCount(), HostRelay::maxFlowsPerRequest);

  // Seven more requests of one address each fill the table at a full share apiece.
  for (int q = 1; q <= 7; ++q) {
    std::string ip = "198.18.0." + std::to_string(q);
    r.request(*server, {ip});
    for (uint16_t p = 0; p < 40; ++p) r.fromPeer(*server, ip, uint16_t(2000 + p), "y");
  }
  ASSERT_EQ(r.relay->flowCount(), HostRelay::maxFlows);
  const auto filled = r.flows();

  struct Step {
    const char* what;
    std::string ip;
    uint16_t port;
    bool request;  // a new connect request names ip first
    bool gets;     // a new flow opens
  } steps[] = {
      {"no request named it", "203.0.113.9", 5000, false, false},
      {"a set at its share", "198.18.0.7", 2100, false, false},
      {"the newest request", "203.0.113.5", 50000, true, true},
      {"its second port", "203.0.113.5", 50001, false, true},
      {"a set one flow short of the largest", "192.0.2.1", 1999, false, false},
      {"another new request", "203.0.113.6", 50000, true, true},
  };
  for (const auto& s : steps) {
    if (s.request) r.request(*server, {s.ip});
    size_t before = r.flows().size();
    r.fromPeer(*server, s.ip, s.port, s.what);
    EXPECT_EQ(r.flows().size() > before, s.gets) << s.what;
    EXPECT_LE(r.relay->flowCount(), HostRelay::maxFlows) << s.what;
  }
  // The newest requests' flows live on; what went was one flow each from the full sets.
  auto open = r.openFlows();
  EXPECT_EQ(open.size(), HostRelay::maxFlows);
  size_t pushedOut = 0;
  for (auto& f : filled) pushedOut += f->closed;
  EXPECT_EQ(pushedOut, 3u);
  for (size_t i = filled.size(); i < r.flows().size(); ++i) EXPECT_FALSE(r.flows()[i]->closed) << i;
}

// A later request names a peer's address among its own and fills its share from them: the peer
// counts towards its own request's set, which still has room.
TEST(HostRelayRules, ALaterRequestNamingAPeersAddressDoesNotTakeItsShare) {
  RelayRig r;
  auto server = r.start();
  r.request(*server, {"203.0.113.5"});
  r.fromPeer(*server, "203.0.113.5", 50000, "mine");
  r.request(*server, {"203.0.113.5", "192.0.2.1", "192.0.2.2"});
  for (uint16_t p = 0; p < 40; ++p) r.fromPeer(*server, "192.0.2." + std::to_string(1 + p % 2), uint16_t(1000 + p), "x");
  EXPECT_EQ(r.relay->flowCount(), 1 + HostRelay::maxFlowsPerRequest);
  r.fromPeer(*server, "203.0.113.5", 50001, "mine too");
  EXPECT_EQ(texts(r.flows().back()->take()), (std::vector<std::string>{"mine too"}));
  EXPECT_EQ(r.relay->flowCount(), 2 + HostRelay::maxFlowsPerRequest);
}

TEST(HostRelayRules, AFlowThatStopsReceivingIsDroppedAndTheNextDatagramOpensANewOne) {
  RelayRig r;
  auto server = r.start();
  r.fromPeer(*server, "203.0.113.5", 50000, "one");
  auto first = r.flows().at(0);
  first->end();
  r.ctx->drain();
  EXPECT_TRUE(first->closed);
  EXPECT_EQ(r.relay->flowCount(), 0u);
  r.fromPeer(*server, "203.0.113.5", 50000, "two");
  ASSERT_EQ(r.flows().size(), 2u);
  EXPECT_EQ(texts(r.flows()[1]->take()), (std::vector<std::string>{"two"}));
}

// ---- Against coturn, with plain UDP sockets as listener and peers ----

class HostRelayCoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PrivateCoturn::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(coturn.start()) << coturn.log();
  }
  static TurnCredentials credsOf(const PrivateCoturn& c) { return {c.user(), c.secret(), "127.0.0.1", c.port()}; }
  // Starts the relay's client and permits loopback peers; the relayed port.
  static uint16_t startRelay(HostRelay& relay, const TurnCredentials& creds, std::vector<std::string> peers = {}) {
    auto done = std::make_shared<std::promise<std::optional<Candidate>>>();
    auto result = done->get_future();
    relay.start(creds, [done](std::optional<Candidate> c) { done->set_value(c); });
    auto candidate = result.get();
    if (!candidate) return 0;
    peers.insert(peers.begin(), "127.0.0.1");
    for (size_t i = 0; i < peers.size(); i += TurnClient::maxPermitted) {
      auto permitted = std::make_shared<std::promise<void>>();
      auto waited = permitted->get_future();
      std::vector<std::string> some(peers.begin() + long(i),
                                    peers.begin() + long(std::min(peers.size(), i + TurnClient::maxPermitted)));
      relay.turn()->permit(some, [permitted] { permitted->set_value(); });
      waited.get();
    }
    return uint16_t(candidate->port);
  }
  // Each datagram the listener gets, answered with "re:" + its text.
  static std::optional<UdpSocket::Datagram> echo(UdpSocket& listener, std::chrono::milliseconds wait = 5s) {
    auto d = listener.receive(wait);
    if (d) listener.sendTo(d->ip, d->port, toBytes("re:" + toString(d->bytes)));
    return d;
  }
  static bool receives(UdpSocket& peer, const std::string& text, uint16_t fromPort) {
    while (auto d = peer.receive()) {
      if (toString(d->bytes) == text) return d->port == fromPort;
    }
    return false;
  }

  PrivateCoturn coturn;
  UdpSocket listener;
};

TEST_F(HostRelayCoturnTest, RelayedPeersReachTheListenerEachOnItsOwnLoopbackFlow) {
  auto relay = HostRelay::make(listener.port());
  uint16_t relayed = startRelay(*relay, credsOf(coturn));
  ASSERT_NE(relayed, 0) << coturn.log();
  UdpSocket one, two;
  one.sendTo("127.0.0.1", relayed, toBytes("from-1"));
  auto a = echo(listener);
  two.sendTo("127.0.0.1", relayed, toBytes("from-2"));
  auto b = echo(listener);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(toString(a->bytes), "from-1");
  EXPECT_EQ(toString(b->bytes), "from-2");
  EXPECT_EQ(a->ip, "127.0.0.1");
  EXPECT_NE(a->port, b->port);
  EXPECT_TRUE(receives(one, "re:from-1", relayed));
  EXPECT_TRUE(receives(two, "re:from-2", relayed));
  EXPECT_EQ(relay->flowCount(), 2u);
}

// A listener that only stands for the wiring: what it is asked to send goes nowhere.
struct WiredListener : ListenerPort {
  uint16_t port() const override { return 0; }
  void sendDatagram(const Quic::Address&, const Bytes&) override {}
};

// Peers on two addresses reach the listener through the relay, each from a loopback source of
// its own; asked through the listener's wiring, each source names its peer's real address, while
// genuine loopback sources (the peers themselves, the listener's own port) name nothing.
TEST_F(HostRelayCoturnTest, TheListenerLearnsTheRealPeerBehindEachLoopbackFlow) {
  auto relay = HostRelay::make(listener.port());
  uint16_t relayed = startRelay(*relay, credsOf(coturn), {"127.0.0.2"});
  ASSERT_NE(relayed, 0) << coturn.log();
  auto socket = ListenerSocket::make();
  WiredListener wired;
  socket->attach(wired);
  ASSERT_TRUE(wired.relayedPeer);
  EXPECT_EQ(wired.relayedPeer({"127.0.0.1", listener.port()}), std::nullopt);  // no relay known yet
  socket->setRelayedPeers([weak = std::weak_ptr<HostRelay>(relay)](const Quic::Address& from) -> std::optional<Quic::Address> {
    if (auto r = weak.lock()) return r->relayedPeer(from);
    return std::nullopt;
  });

  UdpSocket one, two("127.0.0.2");
  one.sendTo("127.0.0.1", relayed, toBytes("from-1"));
  auto a = echo(listener);
  two.sendTo("127.0.0.1", relayed, toBytes("from-2"));
  auto b = echo(listener);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ip, "127.0.0.1");
  EXPECT_EQ(b->ip, "127.0.0.1");
  EXPECT_EQ(wired.relayedPeer({a->ip, a->port}), (Quic::Address{"127.0.0.1", one.port()}));
  EXPECT_EQ(wired.relayedPeer({b->ip, b->port}), (Quic::Address{"127.0.0.2", two.port()}));
  EXPECT_EQ(relay->relayedPeer({b->ip, b->port}), (Quic::Address{"127.0.0.2", two.port()}));
  EXPECT_EQ(wired.relayedPeer({"127.0.0.1", one.port()}), std::nullopt);
  EXPECT_EQ(wired.relayedPeer({"127.0.0.1", listener.port()}), std::nullopt);
  EXPECT_EQ(wired.relayedPeer({"127.0.0.2", two.port()}), std::nullopt);
  EXPECT_TRUE(receives(one, "re:from-1", relayed));
  EXPECT_TRUE(receives(two, "re:from-2", relayed));
}

// One connect request names eight addresses and each sends from 32 ports, once a second, for
// as long as the test runs: the request holds one share of flows, not the table, and the peer of
// the next request still gets its flow and reaches the listener from a source that names it.
TEST_F(HostRelayCoturnTest, OneRequestsEightAddressesLeaveRoomForTheNextRequest) {
  auto relay = HostRelay::make(listener.port());
  uint16_t relayed = startRelay(*relay, credsOf(coturn));
  ASSERT_NE(relayed, 0) << coturn.log();
  auto permit = [&](std::vector<std::string> ips) {
    auto permitted = std::make_shared<std::promise<void>>();
    auto waited = permitted->get_future();
    relay->permit(std::move(ips), [permitted] { permitted->set_value(); });
    waited.get();
  };
  std::vector<std::string> addresses;
  for (int i = 2; i <= 9; ++i) addresses.push_back("127.0.0." + std::to_string(i));
  permit(addresses);
  std::vector<std::unique_ptr<UdpSocket>> attackers;
  for (int i = 0; i < 8 * 32; ++i) attackers.push_back(std::make_unique<UdpSocket>(addresses[size_t(i) / 32]));
  auto sendAll = [&] {
    for (size_t i = 0; i < attackers.size(); ++i) {
      attackers[i]->sendTo("127.0.0.1", relayed, toBytes("hold " + std::to_string(i)));
      if (i % 50 == 49) std::this_thread::sleep_for(2ms);  // a pace the path can carry
    }
    while (listener.receive(50ms)) {
    }
  };
  for (int round = 0; round < 3; ++round) sendAll();
  EXPECT_EQ(relay->flowCount(), HostRelay::maxFlowsPerRequest);

  permit({"127.0.0.1"});  // the next connect request
  UdpSocket newcomer;
  std::optional<UdpSocket::Datagram> arrived;
  for (int attempt = 0; attempt < 10 && !arrived; ++attempt) {
    sendAll();  // the first request keeps its flows busy all along
    newcomer.sendTo("127.0.0.1", relayed, toBytes("newcomer"));
    while (auto d = listener.receive(300ms))
      if (toString(d->bytes) == "newcomer") {
        arrived = d;
        break;
      }
  }
  ASSERT_TRUE(arrived) << relay->flowCount() << " flows";
  EXPECT_EQ(relay->relayedPeer({arrived->ip, arrived->port}), (Quic::Address{"127.0.0.1", newcomer.port()}));
  listener.sendTo(arrived->ip, arrived->port, toBytes("welcome"));
  EXPECT_TRUE(receives(newcomer, "welcome", relayed));
  EXPECT_LE(relay->flowCount(), HostRelay::maxFlowsPerRequest + 1);
}

// The first datagram finds no listener (the kernel answers with a refusal); once the listener
// is up, the same flow carries the peer's next datagram and the reply.
TEST_F(HostRelayCoturnTest, AListenerThatIsDownEndsNoFlow) {
  uint16_t port;
  {
    UdpSocket probe;
    port = probe.port();
  }
  auto relay = HostRelay::make(port);
  uint16_t relayed = startRelay(*relay, credsOf(coturn));
  ASSERT_NE(relayed, 0);
  UdpSocket peer;
  for (int i = 0; i < 3; ++i) {
    peer.sendTo("127.0.0.1", relayed, toBytes("early"));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(waitUntil([&] { return relay->flowCount() == 1; }));
  UdpSocket up("127.0.0.1", port);
  ASSERT_TRUE(up.bound());
  peer.sendTo("127.0.0.1", relayed, toBytes("later"));
  auto d = echo(up);
  ASSERT_TRUE(d);
  EXPECT_EQ(toString(d->bytes), "later");
  EXPECT_TRUE(receives(peer, "re:later", relayed));
  EXPECT_EQ(relay->flowCount(), 1u);
}

// 300 peers from twelve addresses through one allocation: at most 256 flows, no crash, no socket
// left behind, and the peers that got a flow are still served.
TEST_F(HostRelayCoturnTest, ThreeHundredPeers) {
  warmUpRelayQueue();
  const size_t fdsBefore = openFds();
  {
    std::vector<std::string> addresses;
    for (int i = 2; i <= 13; ++i) addresses.push_back("127.0.0." + std::to_string(i));
    auto relay = HostRelay::make(listener.port());
    uint16_t relayed = startRelay(*relay, credsOf(coturn), addresses);
    ASSERT_NE(relayed, 0);
    std::vector<std::unique_ptr<UdpSocket>> peers;
    std::set<uint16_t> sources;
    for (int i = 0; i < 300; ++i) peers.push_back(std::make_unique<UdpSocket>(addresses[size_t(i) % addresses.size()]));
    // UDP on a loaded machine may lose one: every peer sends again until the table is full.
    bool full = false;
    for (int round = 0; round < 5 && !full; ++round) {
      for (size_t i = 0; i < peers.size(); ++i) {
        peers[i]->sendTo("127.0.0.1", relayed, toBytes("peer " + std::to_string(i)));
        if (i % 50 == 49) std::this_thread::sleep_for(2ms);  // a pace the path can carry
      }
      full = waitUntil(
          [&] {
            while (auto d = listener.receive(0ms)) sources.insert(d->port);
            return relay->flowCount() == HostRelay::maxFlows;
          },
          2s);
    }
    ASSERT_TRUE(full) << relay->flowCount();
    EXPECT_LE(sources.size(), HostRelay::maxFlows);
    // The first peer has a flow: it is answered through it.
    peers.front()->sendTo("127.0.0.1", relayed, toBytes("peer 0 again"));
    ASSERT_TRUE(waitUntil([&] {
      while (auto d = echo(listener, 0ms))
        if (toString(d->bytes) == "peer 0 again") return true;
      return false;
    }));
    EXPECT_TRUE(receives(*peers.front(), "re:peer 0 again", relayed));
    EXPECT_EQ(relay->flowCount(), HostRelay::maxFlows);
  }
  EXPECT_TRUE(waitUntil([&] { return openFds() <= fdsBefore; })) << openFds() << " open, " << fdsBefore << " before";
}

// A live peer on 127.0.0.1 while another permitted address sprays the relayed address from 900
// ports: the live peer's datagrams keep reaching the listener from the same loopback port, the
// sprayer holds no more than its share, and a third address still gets its flow.
TEST_F(HostRelayCoturnTest, ASprayFromOneAddressLeavesTheLiveFlowAlone) {
  auto relay = HostRelay::make(listener.port());
  uint16_t relayed = startRelay(*relay, credsOf(coturn), {"127.0.0.2", "127.0.0.3"});
  ASSERT_NE(relayed, 0);
  UdpSocket live;
  auto arrivesFrom = [&](UdpSocket& peer, const std::string& text) -> std::optional<uint16_t> {
    // A datagram may be lost on a busy path: send again until the listener has it.
    for (int attempt = 0; attempt < 10; ++attempt) {
      peer.sendTo("127.0.0.1", relayed, toBytes(text));
      while (auto d = listener.receive(300ms))
        if (toString(d->bytes) == text) return d->port;
    }
    return std::nullopt;
  };
  auto before = arrivesFrom(live, "live 1");
  ASSERT_TRUE(before);

  for (int i = 0; i < 900; ++i) {
    UdpSocket sprayer("127.0.0.2");
    sprayer.sendTo("127.0.0.1", relayed, toBytes("spray"));
    if (i % 50 == 49) {
      std::this_thread::sleep_for(2ms);  // a pace the path can carry
      while (listener.receive(0ms)) {
      }
    }
  }
  EXPECT_EQ(arrivesFrom(live, "live 2"), before);
  EXPECT_LE(relay->flowCount(), 1 + HostRelay::maxFlowsPerAddress);
  UdpSocket third("127.0.0.3");
  auto other = arrivesFrom(third, "third");
  ASSERT_TRUE(other);
  EXPECT_NE(other, before);
  EXPECT_EQ(arrivesFrom(live, "live 3"), before);
}

// The server dies; a start with another server takes over, and the peer's flow to the listener
// carries on through the new client with the same loopback port.
TEST_F(HostRelayCoturnTest, AfterTheServerIsKilledANewStartCarriesTheFlowsOn) {
  auto relay = HostRelay::make(listener.port());
  uint16_t relayed = startRelay(*relay, credsOf(coturn));
  ASSERT_NE(relayed, 0);
  UdpSocket peer;
  peer.sendTo("127.0.0.1", relayed, toBytes("before"));
  auto before = echo(listener);
  ASSERT_TRUE(before);
  ASSERT_TRUE(receives(peer, "re:before", relayed));

  coturn.stop();
  peer.sendTo("127.0.0.1", relayed, toBytes("lost"));  // nobody relays it
  PrivateCoturn other;
  ASSERT_TRUE(other.start()) << other.log();
  uint16_t renewed = startRelay(*relay, credsOf(other));
  ASSERT_NE(renewed, 0);
  peer.sendTo("127.0.0.1", renewed, toBytes("after"));
  auto after = echo(listener);
  ASSERT_TRUE(after);
  EXPECT_EQ(toString(after->bytes), "after");
  EXPECT_EQ(after->port, before->port);
  EXPECT_TRUE(receives(peer, "re:after", renewed));
}

}  // namespace
