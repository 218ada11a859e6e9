#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/FakeRelayContext.h"
#include "reachability/TurnClient.h"
#include "reachability/TurnScript.h"

namespace LHTest {

inline const std::string kRealm = "relay.test";
inline const std::string kNonce = "nonce-1";

// What a client sent to its server since the last look, sorted.
struct Wire {
  std::vector<StunSeen> stun;
  std::vector<ChannelSeen> channel;
  bool empty() const { return stun.empty() && channel.empty(); }
};

inline Wire sorted(std::vector<LH::Bytes> datagrams) {
  Wire w;
  for (auto& d : datagrams) {
    if (auto m = readStun(d)) w.stun.push_back(*m);
    else if (auto c = readChannelData(d)) w.channel.push_back(*c);
  }
  return w;
}

inline LH::StunAttributes allocatedAttrs(const std::string& relayIp = "198.51.100.7", uint16_t relayPort = 50000,
                                         const std::string& mappedIp = "203.0.113.9", uint16_t mappedPort = 40001) {
  return {{LH::StunAttribute::xorRelayedAddress, *LH::encodeXorAddress(relayIp, relayPort)},
          {LH::StunAttribute::xorMappedAddress, *LH::encodeXorAddress(mappedIp, mappedPort)}};
}

// A TURN client on virtual time whose server is the test: it reads what the client sent and
// hands it the answers.
struct TurnRig {
  struct Received {
    std::string ip;
    uint16_t port;
    LH::Bytes data;
    bool operator==(const Received&) const = default;
  };

  explicit TurnRig(LH::TurnCredentials c = {"alice", "pa55", "turn.example", 3478})
      : creds(std::move(c)), client(LH::TurnClient::make(creds, ctx)) {
    client->setOnData([this](const std::string& ip, uint16_t port, LH::Bytes data) {
      received.push_back({ip, port, std::move(data)});
    });
  }

  FakeRelayContext::Socket& server() { return *ctx->sockets.at(0); }

  void begin(double timeout = 4) {
    client->start(timeout, [this](bool ok) { started = ok; });
    ctx->drain();
    server().ready();
    ctx->drain();
  }
  Wire sent() { return sorted(server().take()); }
  // The one STUN message sent since the last look.
  StunSeen only() {
    auto w = sent();
    EXPECT_EQ(w.stun.size(), 1u);
    return w.stun.empty() ? StunSeen{} : w.stun.front();
  }
  void reply(const LH::Bytes& datagram) {
    server().deliver(datagram);
    ctx->drain();
  }
  // The challenge, then the signed Allocate succeeds.
  void allocate() {
    begin();
    reply(refuse(only(), 401, {{LH::StunAttribute::realm, LH::toBytes(kRealm)}, {LH::StunAttribute::nonce, LH::toBytes(kNonce)}}));
    reply(answer(only(), allocatedAttrs(), key));
    ASSERT_EQ(started, true);
  }
  // Answers every request sent since the last look with a signed success; returns what was sent.
  Wire serve() {
    Wire w = sent();
    for (auto& m : w.stun)
      if ((m.type & 0x0110) == 0) server().deliver(answer(m, {}, key));
    ctx->drain();
    return w;
  }
  void advanceTo(double t) { ctx->advanceTo(t); }

  std::shared_ptr<FakeRelayContext> ctx = std::make_shared<FakeRelayContext>();
  LH::TurnCredentials creds;
  std::shared_ptr<LH::TurnClient> client;
  LH::Bytes key = LH::longTermKey(creds.username, kRealm, creds.credential);
  std::optional<bool> started;
  std::vector<Received> received;
};

}  // namespace LHTest
