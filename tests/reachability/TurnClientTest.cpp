#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>

#include "reachability/ShiftedClockContext.h"
#include "reachability/TurnClient.h"
#include "reachability/TurnRig.h"
#include "support/PrivateCoturn.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

std::string hex16(uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

std::string peerText(const StunSeen& m) {
  auto p = m.peer();
  return p ? p->first + ":" + std::to_string(p->second) : "?";
}

// One line per message, as the maintenance tables below expect them.
std::vector<std::string> describe(const Wire& w) {
  std::vector<std::string> out;
  for (auto& m : w.stun) {
    switch (m.type) {
      case StunType::refresh:
        out.push_back("Refresh " + std::to_string(m.lifetime()));
        break;
      case StunType::createPermission: {
        std::string line = "CreatePermission";
        for (auto& [type, value] : m.attrs)
          if (type == StunAttribute::xorPeerAddress) line += " " + decodeXorAddress(value)->first;
        out.push_back(line);
        break;
      }
      case StunType::channelBind:
        out.push_back("ChannelBind " + hex16(m.channel()) + " " + peerText(m));
        break;
      case StunType::sendIndication:
        out.push_back("Send " + peerText(m) + " " + m.text(StunAttribute::data));
        break;
      default:
        out.push_back("type " + hex16(m.type));
    }
  }
  for (auto& c : w.channel) out.push_back("ChannelData " + hex16(c.channel) + " " + toString(c.data));
  return out;
}

using Lines = std::vector<std::string>;

// ---- The client's rules on virtual time, with the test as the server ----

TEST(TurnClientRules, ChallengeThenSignedAllocate) {
  TurnRig r;
  r.begin();
  EXPECT_EQ(r.server().host, "turn.example");
  EXPECT_EQ(r.server().port, 3478);
  auto first = r.only();
  EXPECT_EQ(first.type, StunType::allocate);
  EXPECT_EQ(first.order(), (std::vector<uint16_t>{StunAttribute::requestedTransport, StunAttribute::lifetime}));
  EXPECT_EQ(first.find(StunAttribute::requestedTransport), (Bytes{17, 0, 0, 0}));
  EXPECT_EQ(first.lifetime(), 600u);

  r.reply(refuse(first, 401, {{StunAttribute::realm, toBytes(kRealm)}, {StunAttribute::nonce, toBytes(kNonce)}}));
  auto second = r.only();
  EXPECT_EQ(second.type, StunType::allocate);
  EXPECT_NE(second.txid, first.txid);
  EXPECT_EQ(second.order(),
            (std::vector<uint16_t>{StunAttribute::requestedTransport, StunAttribute::lifetime, StunAttribute::username,
                                   StunAttribute::realm, StunAttribute::nonce, StunAttribute::messageIntegrity}));
  EXPECT_EQ(second.text(StunAttribute::username), "alice");
  EXPECT_EQ(second.text(StunAttribute::realm), kRealm);
  EXPECT_EQ(second.text(StunAttribute::nonce), kNonce);
  EXPECT_TRUE(checkMessageIntegrity(second.raw, r.key));

  // A late copy of the challenge to the replaced id changes nothing.
  r.reply(refuse(first, 401, {{StunAttribute::realm, toBytes(kRealm)}, {StunAttribute::nonce, toBytes("other")}}));
  EXPECT_TRUE(r.sent().empty());
  EXPECT_FALSE(r.started);

  r.reply(answer(second, allocatedAttrs(), r.key));
  EXPECT_EQ(r.started, true);
  EXPECT_TRUE(r.client->alive());
  EXPECT_EQ(r.client->relayed(), (Candidate{"relay", "198.51.100.7", 50000}));
  EXPECT_EQ(r.client->mapped(), (Candidate{"stun", "203.0.113.9", 40001}));
}

TEST(TurnClientRules, ServerPortIsClampedAndZeroMeansTheStandardPort) {
  struct Case {
    int64_t given;
    uint16_t used;
  } cases[] = {{3479, 3479}, {0, 3478}, {-7, 3478}, {65535, 65535}, {70000, 65535}};
  for (auto c : cases) {
    TurnRig r({"alice", "pa55", "turn.example", c.given});
    r.begin();
    EXPECT_EQ(r.server().port, c.used) << c.given;
  }
}

TEST(TurnClientRules, AllocationsThatFail) {
  const StunAttributes challenge{{StunAttribute::realm, toBytes(kRealm)}, {StunAttribute::nonce, toBytes(kNonce)}};
  struct Case {
    const char* what;
    std::function<void(TurnRig&, const StunSeen& signedAllocate)> act;
  } cases[] = {
      {"a second 401 (wrong password)",
       [&](TurnRig& r, const StunSeen& s) { r.reply(refuse(s, 401, challenge)); }},
      {"success without XOR-MAPPED-ADDRESS",
       [](TurnRig& r, const StunSeen& s) {
         r.reply(answer(s, {{StunAttribute::xorRelayedAddress, *encodeXorAddress("198.51.100.7", 50000)}}, r.key));
       }},
      {"relayed address of the IPv6 family",
       [](TurnRig& r, const StunSeen& s) {
         auto attrs = allocatedAttrs();
         attrs[0].second[1] = 0x02;
         r.reply(answer(s, attrs, r.key));
       }},
      {"quota reached", [](TurnRig& r, const StunSeen& s) { r.reply(refuse(s, 486, {}, r.key)); }},
      {"the socket fails", [](TurnRig& r, const StunSeen&) { r.server().fail(); r.ctx->drain(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TurnRig r;
    r.begin();
    r.reply(refuse(r.only(), 401, challenge));
    c.act(r, r.only());
    EXPECT_EQ(r.started, false);
    EXPECT_FALSE(r.client->alive());
    // Nothing more goes out: no third Allocate, no retransmission.
    r.ctx->advance(10);
    EXPECT_TRUE(r.sent().empty());
  }
}

// Unanswered, the Allocate goes at 0, 0.5, 1.5 and 3.5 s; a 4 s start answers false at 4 s; the
// transaction lives on until 7.5 s, so an answer before then still makes the client alive.
TEST(TurnClientRules, RetransmissionsAndTheStartTimeOut) {
  struct Case {
    double answerAt;
    bool alive;
  } cases[] = {{7.4, true}, {7.6, false}};
  for (auto c : cases) {
    SCOPED_TRACE(c.answerAt);
    TurnRig r;
    r.begin(4);
    auto first = r.only();
    struct Step {
      double at;
      size_t sends;
    } steps[] = {{0.499, 0}, {0.5, 1}, {1.499, 0}, {1.5, 1}, {3.499, 0}, {3.5, 1}, {7.4, 0}};
    for (auto s : steps) {
      r.advanceTo(s.at);
      auto w = r.sent();
      ASSERT_EQ(w.stun.size(), s.sends) << s.at;
      for (auto& m : w.stun) {
        EXPECT_EQ(m.txid, first.txid);
        EXPECT_EQ(m.raw, first.raw);
      }
      if (s.at < 4) EXPECT_FALSE(r.started) << s.at;
      else EXPECT_EQ(r.started, false);
    }
    r.advanceTo(c.answerAt);
    r.reply(answer(first, allocatedAttrs()));
    EXPECT_EQ(r.client->alive(), c.alive);
    EXPECT_EQ(r.started, false);
  }
}

TEST(TurnClientRules, StaleNonceOnARefreshKeepsTheRealmAndIsResentOnce) {
  TurnRig r;
  r.allocate();
  r.advanceTo(300);
  auto refresh = r.only();
  ASSERT_EQ(refresh.type, StunType::refresh);
  EXPECT_EQ(refresh.lifetime(), 600u);
  // 438 with a new nonce, no realm and no integrity: acted on.
  r.reply(refuse(refresh, 438, {{StunAttribute::nonce, toBytes("nonce-2")}}));
  auto again = r.only();
  EXPECT_EQ(again.type, StunType::refresh);
  EXPECT_NE(again.txid, refresh.txid);
  EXPECT_EQ(again.text(StunAttribute::realm), kRealm);
  EXPECT_EQ(again.text(StunAttribute::nonce), "nonce-2");
  EXPECT_TRUE(checkMessageIntegrity(again.raw, r.key));
  // A second 438 fails the Refresh, which ends the allocation.
  r.reply(refuse(again, 438, {{StunAttribute::nonce, toBytes("nonce-3")}}));
  EXPECT_TRUE(r.sent().empty());
  EXPECT_FALSE(r.client->alive());
  r.client->send(toBytes("x"), "192.0.2.1", 9);
  r.advanceTo(2000);
  EXPECT_TRUE(r.sent().empty());
}

TEST(TurnClientRules, AnUnansweredRefreshEndsTheAllocation) {
  TurnRig r;
  r.allocate();
  r.advanceTo(307.4);
  EXPECT_EQ(r.sent().stun.size(), 4u);  // 300, 300.5, 301.5, 303.5
  EXPECT_TRUE(r.client->alive());
  r.advanceTo(307.6);
  EXPECT_FALSE(r.client->alive());
  r.advanceTo(1000);
  EXPECT_TRUE(r.sent().empty());
}

TEST(TurnClientRules, PermitsFilterAndCapTheAddresses) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("10.0.1." + std::to_string(i));
  struct Case {
    const char* what;
    std::vector<std::string> given;
    std::optional<Lines> sent;  // nothing: returns at once, sends nothing
  } cases[] = {
      {"duplicates, IPv6 and empty", {"10.0.0.1", "10.0.0.1", "fe80::1", ""}, Lines{"CreatePermission 10.0.0.1"}},
      {"twelve addresses",
       twelve,
       Lines{"CreatePermission 10.0.1.1 10.0.1.2 10.0.1.3 10.0.1.4 10.0.1.5 10.0.1.6 10.0.1.7 10.0.1.8"}},
      {"IPv6 only", {"fe80::1", "2001:db8::2"}, std::nullopt},
      {"a name that is no address", {"relay.example"}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TurnRig r;
    r.allocate();
    bool done = false;
    r.client->permit(c.given, [&] { done = true; });
    r.ctx->drain();
    auto w = r.sent();
    if (!c.sent) {
      EXPECT_TRUE(done);
      EXPECT_TRUE(w.empty());
      continue;
    }
    EXPECT_EQ(describe(w), *c.sent);
    for (auto& m : w.stun) {
      EXPECT_TRUE(checkMessageIntegrity(m.raw, r.key));
      for (auto& [type, value] : m.attrs)
        if (type == StunAttribute::xorPeerAddress) {
          EXPECT_EQ(decodeXorAddress(value)->second, 0);
        }
    }
    EXPECT_FALSE(done);
    r.reply(refuse(w.stun.at(0), 403, {}, r.key));  // a refusal ends the wait all the same
    EXPECT_TRUE(done);
  }
}

TEST(TurnClientRules, ChannelsAreBoundOnFirstSendAndUsedOnceReady) {
  TurnRig r;
  r.allocate();
  auto send = [&](const char* text, uint16_t port) {
    r.client->send(toBytes(text), "192.0.2.10", port);
    r.ctx->drain();
    return r.sent();
  };
  auto first = send("one", 5000);
  EXPECT_EQ(describe(first), (Lines{"ChannelBind 0x4000 192.0.2.10:5000", "Send 192.0.2.10:5000 one"}));
  EXPECT_TRUE(checkMessageIntegrity(first.stun.at(0).raw, r.key));
  EXPECT_EQ(first.stun.at(1).find(StunAttribute::messageIntegrity), std::nullopt);
  EXPECT_EQ(describe(send("two", 5000)), (Lines{"Send 192.0.2.10:5000 two"}));
  r.reply(answer(first.stun.at(0), {}, r.key));
  EXPECT_EQ(describe(send("three", 5000)), (Lines{"ChannelData 0x4000 three"}));

  // The next new peer gets the next number; a refused binding leaves it on indications for good.
  auto other = send("four", 5001);
  EXPECT_EQ(describe(other), (Lines{"ChannelBind 0x4001 192.0.2.10:5001", "Send 192.0.2.10:5001 four"}));
  r.reply(refuse(other.stun.at(0), 400, {}, r.key));
  EXPECT_EQ(describe(send("five", 5001)), (Lines{"Send 192.0.2.10:5001 five"}));
  r.advanceTo(50);
  EXPECT_TRUE(r.sent().empty());  // the binding is not retried
}

TEST(TurnClientRules, DatagramsFromPeersReachOnData) {
  TurnRig r;
  r.allocate();
  r.client->send(toBytes("hi"), "192.0.2.10", 5000);
  r.ctx->drain();
  r.reply(answer(r.sent().stun.at(0), {}, r.key));  // 0x4000 ready
  r.reply(*encodeChannelData(0x4000, toBytes("over the channel")));
  r.reply(*encodeChannelData(0x4005, toBytes("never assigned")));
  r.reply(dataIndication("198.18.0.1", 7000, toBytes("never permitted")));
  r.reply(*encodeStunMessage(StunType::dataIndication, newTransactionId(),
                             {{StunAttribute::xorPeerAddress, *encodeXorAddress("198.18.0.1", 7000)}}));
  EXPECT_EQ(r.received, (std::vector<TurnRig::Received>{{"192.0.2.10", 5000, toBytes("over the channel")},
                                                          {"198.18.0.1", 7000, toBytes("never permitted")}}));
}

TEST(TurnClientRules, AnswersThatDoNotVerifyAreIgnoredOnceANonceIsHeld) {
  TurnRig r;
  r.allocate();
  bool done = false;
  r.client->permit({"192.0.2.10"}, [&] { done = true; });
  r.ctx->drain();
  auto request = r.only();
  r.reply(answer(request, {}, longTermKey("alice", kRealm, "wrong")));
  r.reply(answer(request));  // unsigned
  EXPECT_FALSE(done);
  r.advanceTo(0.5);
  auto resent = r.only();
  EXPECT_EQ(resent.txid, request.txid);
  // A 438 without integrity is taken.
  r.reply(refuse(resent, 438, {{StunAttribute::nonce, toBytes("nonce-2")}}));
  auto signedAgain = r.only();
  EXPECT_EQ(signedAgain.text(StunAttribute::nonce), "nonce-2");
  r.reply(answer(signedAgain, {}, r.key));
  EXPECT_TRUE(done);
}

TEST(TurnClientRules, NothingIsSentWithoutAnAllocation) {
  TurnRig before;
  before.begin();
  before.sent();
  before.client->send(toBytes("x"), "192.0.2.10", 5000);
  before.ctx->drain();
  EXPECT_TRUE(before.sent().empty());

  TurnRig closed;
  closed.allocate();
  closed.client->close();
  closed.ctx->drain();
  closed.sent();
  closed.client->send(toBytes("x"), "192.0.2.10", 5000);
  closed.ctx->drain();
  EXPECT_TRUE(closed.sent().empty());
}

// Allocation at 0; permissions for A and B at 0. A is sent to every 100 s until 600 (channel
// 0x4000 bound at 0), B sends once at 140. Each 60 s run renews what is due, the address a
// datagram passed last first, and forgets what no datagram passed for a permission's lifetime.
TEST(TurnClientRules, MaintenanceRenewsWhatIsUsedAndForgetsTheRest) {
  TurnRig r;
  r.allocate();
  r.client->permit({"192.0.2.10", "192.0.2.20"});
  r.ctx->drain();
  r.serve();
  auto sendToA = [&] {
    r.client->send(toBytes("a"), "192.0.2.10", 5000);
    r.ctx->drain();
  };
  sendToA();
  r.serve();
  const std::map<int, Lines> expected{
      {240, {"CreatePermission 192.0.2.10 192.0.2.20"}},
      {300, {"Refresh 600", "ChannelBind 0x4000 192.0.2.10:5000"}},
      // B silent since 140: not renewed, and gone.
      {480, {"CreatePermission 192.0.2.10"}},
      {600, {"Refresh 600", "ChannelBind 0x4000 192.0.2.10:5000"}},
      {720, {"CreatePermission 192.0.2.10"}},
      // A silent since 600: its permission goes, and with it the channel; no rebinding.
      {900, {"Refresh 600"}},
      {1200, {"Refresh 600"}},
  };
  for (int t = 20; t <= 1200; t += 20) {
    r.advanceTo(t);
    if (t == 140) r.reply(dataIndication("192.0.2.20", 6000, toBytes("b")));
    if (t % 100 == 0 && t <= 600) sendToA();
    Lines requests = describe(r.serve());
    std::erase_if(requests, [](const std::string& line) { return line.starts_with("ChannelData"); });
    auto it = expected.find(t);
    EXPECT_EQ(requests, it == expected.end() ? Lines{} : it->second) << "at " << t;
  }
  EXPECT_TRUE(r.client->alive());
  // The forgotten peer asks for a new number.
  r.client->send(toBytes("again"), "192.0.2.10", 5000);
  r.ctx->drain();
  EXPECT_EQ(describe(r.sent()), (Lines{"ChannelBind 0x4001 192.0.2.10:5000", "Send 192.0.2.10:5000 again"}));
}

TEST(TurnClientRules, CloseReleasesTheAllocationThenDropsTheSocket) {
  TurnRig r;
  r.allocate();
  r.client->close();
  r.ctx->drain();
  auto release = r.only();
  EXPECT_EQ(release.type, StunType::refresh);
  EXPECT_EQ(release.lifetime(), 0u);
  EXPECT_TRUE(checkMessageIntegrity(release.raw, r.key));
  EXPECT_FALSE(r.client->alive());
  r.client->close();
  r.advanceTo(0.299);
  EXPECT_TRUE(r.sent().empty());
  EXPECT_FALSE(r.server().closed);
  r.advanceTo(0.3);
  EXPECT_TRUE(r.server().closed);

  // Closing a client that never got an allocation releases nothing.
  TurnRig never;
  never.begin();
  never.sent();
  never.client->close();
  never.ctx->drain();
  EXPECT_TRUE(never.sent().empty());
}

// Whatever waits on a client finishes when the client is closed or let go: at once, once, with
// false. Nothing waits for a transaction that can no longer be answered.
TEST(TurnClientRules, PendingCompletionsRunOnceWhenTheClientGoes) {
  using Calls = std::vector<std::string>;
  struct Op {
    const char* what;
    Calls expected;
    std::function<void(TurnRig&, std::shared_ptr<Calls>)> leave;
  };
  auto startInto = [](TurnRig& r, std::shared_ptr<Calls> calls) {
    r.client->start(4, [calls](bool ok) { calls->push_back(ok ? "start true" : "start false"); });
    r.ctx->drain();
  };
  auto permitInto = [](TurnRig& r, std::shared_ptr<Calls> calls) {
    r.client->permit({"192.0.2.10"}, [calls] { calls->push_back("permit"); });
    r.ctx->drain();
  };
  const Op ops[] = {
      {"start while the socket connects", {"start false"}, startInto},
      {"start with the Allocate unanswered", {"start false"},
       [&](TurnRig& r, std::shared_ptr<Calls> calls) {
         startInto(r, calls);
         r.server().ready();
         r.ctx->drain();
         EXPECT_EQ(r.only().type, StunType::allocate);
       }},
      {"permit unanswered", {"permit"},
       [&](TurnRig& r, std::shared_ptr<Calls> calls) {
         r.allocate();
         permitInto(r, calls);
       }},
      {"permit on a client never started", {"permit"}, permitInto},
      {"permit beside a pending Refresh and ChannelBind", {"permit"},
       [&](TurnRig& r, std::shared_ptr<Calls> calls) {
         r.allocate();
         r.advanceTo(300);  // the Refresh goes out
         r.client->send(toBytes("x"), "192.0.2.20", 5000);
         permitInto(r, calls);
         EXPECT_EQ(describe(r.sent()),
                   (Lines{"Refresh 600", "ChannelBind 0x4000 192.0.2.20:5000", "Send 192.0.2.20:5000 x",
                          "CreatePermission 192.0.2.10"}));
       }},
  };
  for (const auto& op : ops) {
    for (bool destroy : {false, true}) {
      SCOPED_TRACE(std::string(op.what) + (destroy ? ", destroyed" : ", closed"));
      TurnRig r;
      auto calls = std::make_shared<Calls>();
      op.leave(r, calls);
      ASSERT_TRUE(calls->empty());
      if (destroy) {
        r.client.reset();
      } else {
        r.client->close();
      }
      r.ctx->drain();
      EXPECT_EQ(*calls, op.expected);
      r.ctx->advance(60);
      EXPECT_EQ(*calls, op.expected);
    }
  }
}

// A permit whose request can never be answered (the socket is not there yet) still returns.
TEST(TurnClientRules, APermitNeverWaitsWithoutEnd) {
  TurnRig r;
  bool done = false;
  r.client->permit({"192.0.2.10"}, [&] { done = true; });
  r.advanceTo(TurnClient::permitWait);
  EXPECT_TRUE(done);
}

// 1,056 permitted addresses (8 per connect request): renewed in requests that each fit one
// 1,200-byte datagram, the address a datagram passed most recently first; the addresses that no
// datagram passed for a permission's lifetime are let go.
TEST(TurnClientRules, PermissionRenewalsFitOneDatagramEachLivePeersFirst) {
  TurnRig r({std::string(60, 'u'), "pa55", "turn.example", 3478});
  r.allocate();
  std::vector<std::string> all;
  for (int i = 0; i < 1056; ++i) all.push_back("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200));
  for (size_t i = 0; i < all.size(); i += 8) {
    r.client->permit({all.begin() + long(i), all.begin() + long(i) + 8});
    r.ctx->drain();
    auto w = r.serve();
    ASSERT_EQ(w.stun.size(), 1u);
  }
  const std::string live = all[700], quiet = all[3];
  r.advanceTo(100);
  r.reply(dataIndication(quiet, 6000, toBytes("once")));
  r.advanceTo(200);
  r.reply(dataIndication(live, 5000, toBytes("busy")));

  r.advanceTo(240);
  auto w = r.serve();
  ASSERT_GT(w.stun.size(), 1u);
  std::vector<std::string> renewed;
  for (auto& m : w.stun) {
    EXPECT_EQ(m.type, StunType::createPermission);
    EXPECT_LE(m.raw.size(), TurnClient::maxRequestSize);
    EXPECT_TRUE(checkMessageIntegrity(m.raw, r.key));
    for (auto& [type, value] : m.attrs)
      if (type == StunAttribute::xorPeerAddress) renewed.push_back(decodeXorAddress(value)->first);
  }
  ASSERT_EQ(renewed.size(), all.size());
  EXPECT_EQ(renewed[0], live);
  EXPECT_EQ(renewed[1], quiet);
  std::sort(renewed.begin(), renewed.end());
  auto expected = all;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(renewed, expected);

  // The live peer keeps talking; at the next renewal it is the only one left.
  for (int t = 300; t <= 420; t += 60) {
    r.advanceTo(t);
    r.reply(dataIndication(live, 5000, toBytes("busy")));
    r.serve();
  }
  r.advanceTo(480);
  EXPECT_EQ(describe(r.serve()), (Lines{"CreatePermission " + live}));
}

// ---- Against coturn on loopback ----

// A client on the relay's real queue, with what reached its onData.
struct LiveClient {
  struct Inbox {
    std::mutex lock;
    std::vector<TurnRig::Received> received;
  };

  LiveClient(TurnCredentials creds, std::shared_ptr<RelayContext> context = RelayContext::shared())
      : client(TurnClient::make(std::move(creds), std::move(context))) {
    // The inbox outlives this object for as long as the client may still call.
    client->setOnData([inbox = inbox](const std::string& ip, uint16_t port, Bytes data) {
      std::lock_guard g(inbox->lock);
      inbox->received.push_back({ip, port, std::move(data)});
    });
  }
  ~LiveClient() { client->close(); }
  bool start(double timeout = 4) {
    auto result = std::make_shared<std::promise<bool>>();
    auto future = result->get_future();
    client->start(timeout, [result](bool ok) { result->set_value(ok); });
    return future.get();
  }
  void permit(std::vector<std::string> ips) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    client->permit(std::move(ips), [done] { done->set_value(); });
    future.get();
  }
  bool alive() { return RelayContext::shared()->sync([&] { return client->alive(); }); }
  Candidate relayed() { return RelayContext::shared()->sync([&] { return *client->relayed(); }); }
  Candidate mapped() { return RelayContext::shared()->sync([&] { return *client->mapped(); }); }
  bool receivedText(const std::string& text, uint16_t fromPort, std::chrono::milliseconds timeout = 5s,
                    const std::string& fromIp = "127.0.0.1") {
    return waitUntil(
        [&] {
          std::lock_guard g(inbox->lock);
          for (auto& r : inbox->received)
            if (toString(r.data) == text && r.ip == fromIp && r.port == fromPort) return true;
          return false;
        },
        timeout);
  }
  size_t receivedCount() {
    std::lock_guard g(inbox->lock);
    return inbox->received.size();
  }

  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::shared_ptr<TurnClient> client;
};

class TurnClientCoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PrivateCoturn::unavailable()) GTEST_SKIP() << *why;
    coturn.extraFlags = {"--stale-nonce=2", "--user-quota=1"};
    ASSERT_TRUE(coturn.start()) << coturn.log();
    tap = std::make_unique<TurnTap>(coturn.port());
  }
  // Through the tap, which sees every datagram; "localhost" is resolved like any name.
  TurnCredentials viaTap(const std::string& secret = "") {
    return {coturn.user(), secret.empty() ? coturn.secret() : secret, "localhost", tap->port()};
  }
  TurnCredentials direct() { return {coturn.user(), coturn.secret(), "127.0.0.1", coturn.port()}; }

  static int errorCode(const StunSeen& m) {
    auto v = m.find(StunAttribute::errorCode);
    return v && v->size() >= 4 ? ((*v)[2] & 7) * 100 + (*v)[3] : 0;
  }
  static bool isSuccess(const StunSeen& m) { return (m.type & 0x0110) == 0x0100; }
  // The kinds of the answers to each request of a type, in order ("ok" or the error code).
  std::vector<std::string> outcomes(uint16_t type) {
    std::vector<std::string> out;
    for (auto& request : tap->requests(type))
      for (auto& a : tap->answersTo(request)) out.push_back(isSuccess(a) ? "ok" : std::to_string(errorCode(a)));
    return out;
  }

  PrivateCoturn coturn;
  std::unique_ptr<TurnTap> tap;
  UdpSocket peer;
};

TEST_F(TurnClientCoturnTest, AllocatesAfterTheChallengeAndPassesDataBothWays) {
  LiveClient live(viaTap());
  ASSERT_TRUE(live.start()) << coturn.log();
  EXPECT_EQ(outcomes(StunType::allocate), (std::vector<std::string>{"401", "ok"}));
  auto relayed = live.relayed();
  EXPECT_EQ(relayed.kind, "relay");
  EXPECT_EQ(relayed.ip, "127.0.0.1");
  EXPECT_GE(relayed.port, coturn.port() + 100);
  EXPECT_LE(relayed.port, coturn.port() + 140);
  EXPECT_EQ(live.mapped().kind, "stun");
  EXPECT_EQ(live.mapped().ip, "127.0.0.1");

  live.permit({"127.0.0.1"});
  EXPECT_EQ(outcomes(StunType::createPermission), (std::vector<std::string>{"ok"}));
  // First by Send indication, while the channel is being bound.
  live.client->send(toBytes("hello-1"), "127.0.0.1", peer.port());
  auto atPeer = peer.receive();
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(toString(atPeer->bytes), "hello-1");
  EXPECT_EQ(atPeer->port, relayed.port);
  peer.sendTo("127.0.0.1", uint16_t(relayed.port), toBytes("back-1"));
  EXPECT_TRUE(live.receivedText("back-1", peer.port()));
  ASSERT_TRUE(waitUntil([&] { return outcomes(StunType::channelBind) == std::vector<std::string>{"ok"}; }));
  EXPECT_EQ(tap->requests(StunType::channelBind).at(0).channel(), 0x4000);

  // Then over channel 0x4000, both ways.
  live.client->send(toBytes("hello-2"), "127.0.0.1", peer.port());
  atPeer = peer.receive();
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(toString(atPeer->bytes), "hello-2");
  peer.sendTo("127.0.0.1", uint16_t(relayed.port), toBytes("back-2"));
  EXPECT_TRUE(live.receivedText("back-2", peer.port()));
  auto outbound = tap->channelData(true);
  ASSERT_EQ(outbound.size(), 1u);
  EXPECT_EQ(outbound[0].channel, 0x4000);
  EXPECT_EQ(toString(outbound[0].data), "hello-2");
  auto inbound = tap->channelData(false);
  ASSERT_FALSE(inbound.empty());
  EXPECT_EQ(inbound.back().channel, 0x4000);
  EXPECT_EQ(toString(inbound.back().data), "back-2");
  EXPECT_EQ(tap->requests(StunType::sendIndication).size(), 1u);
}

TEST_F(TurnClientCoturnTest, WrongPasswordFailsAfterOneRetry) {
  LiveClient live(viaTap("not-the-secret"));
  EXPECT_FALSE(live.start());
  EXPECT_EQ(outcomes(StunType::allocate), (std::vector<std::string>{"401", "401"}));
  EXPECT_FALSE(live.alive());
}

TEST_F(TurnClientCoturnTest, AStaleNonceIsAnsweredWithOneResend) {
  LiveClient live(viaTap());
  ASSERT_TRUE(live.start());
  // coturn runs with nonces that go stale after 2 s (it keeps time in whole seconds).
  std::this_thread::sleep_for(3500ms);
  live.permit({"127.0.0.1"});
  EXPECT_EQ(outcomes(StunType::createPermission), (std::vector<std::string>{"438", "ok"}));
  auto requests = tap->requests(StunType::createPermission);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].text(StunAttribute::nonce), requests[1].text(StunAttribute::nonce));
  live.client->send(toBytes("after"), "127.0.0.1", peer.port());
  auto atPeer = peer.receive();
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(toString(atPeer->bytes), "after");
}

// coturn allows this user one allocation: a second is refused until the first is released.
TEST_F(TurnClientCoturnTest, AReleaseLetsTheSameUserAllocateAgain) {
  auto first = std::make_unique<LiveClient>(viaTap());
  ASSERT_TRUE(first->start());
  {
    LiveClient second(direct());
    EXPECT_FALSE(second.start());
  }
  std::this_thread::sleep_for(3500ms);  // the release meets a stale nonce first
  first.reset();                        // closes: Refresh with LIFETIME 0
  ASSERT_TRUE(waitUntil([&] { return outcomes(StunType::refresh) == std::vector<std::string>{"438", "ok"}; }))
      << ::testing::PrintToString(outcomes(StunType::refresh));
  EXPECT_EQ(tap->requests(StunType::refresh).back().lifetime(), 0u);
  // coturn frees the quota a moment after the release.
  bool again = false;
  for (int attempt = 0; attempt < 20 && !again; ++attempt) {
    LiveClient third(direct());
    again = third.start();
    if (!again) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(again) << coturn.log();
}

// Junk from the server's address at the client's socket and from a peer at the relayed address:
// nothing breaks, nothing leaks, and data still passes afterwards.
TEST_F(TurnClientCoturnTest, RandomDatagramsAtTheSocketAndTheRelayedAddress) {
  warmUpRelayQueue();
  const size_t fdsBefore = openFds();
  {
    LiveClient live(viaTap());
    ASSERT_TRUE(live.start());
    live.permit({"127.0.0.1"});
    const uint16_t relayed = uint16_t(live.relayed().port);
    live.client->send(toBytes("bind"), "127.0.0.1", peer.port());
    ASSERT_TRUE(peer.receive());
    ASSERT_TRUE(waitUntil([&] { return outcomes(StunType::channelBind) == std::vector<std::string>{"ok"}; }));

    std::mt19937 rng(1234);
    auto randomBytes = [&](size_t n) {
      Bytes b(n);
      for (auto& x : b) x = uint8_t(rng());
      return b;
    };
    auto answers = tap->stun(false);
    for (int i = 0; i < 10000; ++i) {
      Bytes d;
      switch (i % 5) {
        case 0: d = randomBytes(rng() % 1500); break;
        case 1:  // ChannelData headers with lengths that lie
          d = randomBytes(4 + rng() % 60);
          d[0] = 0x40;
          d[1] = uint8_t(rng() % 4);
          break;
        case 2:  // STUN-shaped: cookie, random type and attributes
          d = randomBytes(20 + rng() % 200);
          d[0] &= 0x01;
          std::memcpy(d.data() + 4, stunCookie, 4);
          break;
        case 3: {  // a real answer with one byte flipped
          d = answers.at(rng() % answers.size()).raw;
          d[rng() % d.size()] ^= uint8_t(1 + rng() % 255);
          break;
        }
        default:  // a Data indication with a random payload and a random peer
          d = dataIndication("127.0.0.1", uint16_t(rng()), randomBytes(rng() % 1200));
      }
      tap->inject(d);
      peer.sendTo("127.0.0.1", relayed, randomBytes(1 + rng() % 1400));
      if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // let the queue keep up
    }
    // The flood may have filled buffers on the way: a datagram can be lost, the client cannot.
    bool through = false;
    for (int attempt = 0; attempt < 20 && !through; ++attempt) {
      peer.sendTo("127.0.0.1", relayed, toBytes("still-here"));
      through = live.receivedText("still-here", peer.port(), 500ms);
    }
    EXPECT_TRUE(through);
    EXPECT_GT(live.receivedCount(), 1000u);
    live.client->send(toBytes("and-back"), "127.0.0.1", peer.port());
    bool back = false;
    while (auto d = peer.receive(2000ms)) back = back || toString(d->bytes) == "and-back";
    EXPECT_TRUE(back);
    EXPECT_TRUE(live.alive());
  }
  EXPECT_TRUE(waitUntil([&] { return openFds() <= fdsBefore; })) << openFds() << " open, " << fdsBefore << " before";
}

// The server vanishes: sends are refused by the kernel, which ends nothing; a request still
// pending is given up at 7.5 s and closing is quiet.
TEST_F(TurnClientCoturnTest, ServerKilledWhileAlive) {
  warmUpRelayQueue();
  const size_t fdsBefore = openFds();
  {
    LiveClient live(direct());
    ASSERT_TRUE(live.start());
    coturn.stop();
    for (int i = 0; i < 100; ++i) live.client->send(toBytes("into the void"), "127.0.0.1", peer.port());
    live.permit({"127.0.0.1"});  // returns once given up
    EXPECT_TRUE(live.alive());    // only a failed Refresh ends it
  }
  EXPECT_TRUE(waitUntil([&] { return openFds() <= fdsBefore; }));
}

// Permissions renewed in several requests are really installed: coturn keeps a permission 10 s
// here. Two hundred addresses are permitted at once; a moment later the clock jumps to the first
// renewal, which goes out in three or more requests. Once an address permitted at the same time
// but not renewed has lapsed, peers named in the second and third request still get through.
TEST_F(TurnClientCoturnTest, RenewalsInSeveralRequestsKeepEveryPermission) {
  coturn.stop();
  coturn.extraFlags = {"--permission-lifetime=10"};
  ASSERT_TRUE(coturn.start()) << coturn.log();
  tap = std::make_unique<TurnTap>(coturn.port());
  auto clock = std::make_shared<ShiftedClockContext>();
  LiveClient live(viaTap(), clock);
  ASSERT_TRUE(live.start()) << coturn.log();
  const auto relayed = uint16_t(live.relayed().port);
  std::vector<std::string> batch;
  for (int i = 1; i <= 200; ++i) batch.push_back("127.1.0." + std::to_string(i));
  for (size_t i = 0; i < batch.size(); i += 8) live.permit({batch.begin() + long(i), batch.begin() + long(i) + 8});
  const auto installed = std::chrono::steady_clock::now();
  clock->jump(200);
  const std::string unrenewed = "127.2.0.1";
  live.permit({unrenewed});
  ASSERT_EQ(tap->requests(StunType::createPermission).size(), 26u);
  // Half the server's lifetime later, the renewal (due 230 s after the batch's permits).
  std::this_thread::sleep_until(installed + 5s);
  clock->jump(60);
  std::vector<StunSeen> renewals;
  ASSERT_TRUE(waitUntil([&] {
    auto all = tap->requests(StunType::createPermission);
    renewals.assign(all.begin() + 26, all.end());
    return renewals.size() >= 3 && outcomes(StunType::createPermission).size() == all.size();
  })) << renewals.size();
  for (auto& o : outcomes(StunType::createPermission)) EXPECT_EQ(o, "ok");
  std::vector<std::string> inLater;
  for (size_t i = 0; i < renewals.size(); ++i) {
    EXPECT_LE(renewals[i].raw.size(), TurnClient::maxRequestSize);
    for (auto& [type, value] : renewals[i].attrs)
      if (type == StunAttribute::xorPeerAddress && i > 0) inLater.push_back(decodeXorAddress(value)->first);
  }
  ASSERT_GE(inLater.size(), 2u);

  // From a peer at `ip`, one datagram to the relayed address; whether the client got it.
  int sent = 0;
  auto reaches = [&](const std::string& ip, std::chrono::milliseconds wait) {
    UdpSocket from(ip);
    const std::string text = "from " + ip + " #" + std::to_string(++sent);
    from.sendTo("127.0.0.1", relayed, toBytes(text));
    return live.receivedText(text, from.port(), wait, ip);
  };
  ASSERT_TRUE(reaches(unrenewed, 2s));
  ASSERT_TRUE(waitUntil([&] { return !reaches(unrenewed, 300ms); }, 20s)) << "the first permissions never lapsed";
  EXPECT_TRUE(reaches(inLater.front(), 2s));
  EXPECT_TRUE(reaches(inLater.back(), 2s));
}

// A TURN server on loopback that answers the challenge as a real one does, then grants every
// Allocate with the relayed address it is given, whatever that is.
class FakeTurnServer {
 public:
  FakeTurnServer(std::string relayedIp, uint16_t relayedPort)
      : relayedIp_(std::move(relayedIp)), relayedPort_(relayedPort), thread_([this] { loop(); }) {}
  ~FakeTurnServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() { return socket_.port(); }
  TurnCredentials creds() { return {"alice", "pa55", "127.0.0.1", port()}; }

 private:
  void loop() {
    const Bytes key = longTermKey("alice", kRealm, "pa55");
    while (!stop_) {
      auto d = socket_.receive(std::chrono::milliseconds(20));
      if (!d) continue;
      auto m = readStun(d->bytes);
      if (!m || m->type != StunType::allocate) continue;
      Bytes reply = m->find(StunAttribute::nonce)
                        ? answer(*m, allocatedAttrs(relayedIp_, relayedPort_), key)
                        : refuse(*m, 401, {{StunAttribute::realm, toBytes(kRealm)}, {StunAttribute::nonce, toBytes(kNonce)}});
      socket_.sendTo(d->ip, d->port, reply);
    }
  }

  std::string relayedIp_;
  uint16_t relayedPort_;
  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An allocation is only as good as its relayed address: one that nobody can send to fails the
// start, so it is never registered as a way in.
TEST(TurnClientHostileServer, AnUnusableRelayedAddressFailsTheStart) {
  struct Case {
    const char* ip;
    uint16_t port;
    bool usable;
  } cases[] = {
      {"255.255.255.255", 0, false},   {"255.255.255.255", 50000, false}, {"198.51.100.7", 0, false},
      {"0.0.0.0", 50000, false},       {"0.1.2.3", 50000, false},         {"224.0.0.1", 50000, false},
      {"239.255.255.250", 1900, false}, {"240.0.0.1", 50000, false},      {"198.51.100.7", 50000, true},
      {"10.0.0.7", 3479, true},        {"127.0.0.1", 49152, true},
  };
  for (auto c : cases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
    FakeTurnServer server(c.ip, c.port);
    LiveClient live(server.creds());
    EXPECT_EQ(live.start(), c.usable);
    EXPECT_EQ(live.alive(), c.usable);
  }
}

}  // namespace
