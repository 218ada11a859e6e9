/*
 * Exercises the STUN/TURN codec by hand against a locally started coturn server, skipping when
 * none can run. SetUp starts the server. transact builds and optionally signs a request, then
 * reads datagrams until one decodes with the same transaction id. receiveSorted returns the first
 * datagram that decodes at all. The single test depends on its order: the unsigned challenge fills
 * realm and nonce for every later signed request, the allocation gives the relayed port the peer
 * sends to, and the permission and channel bind come before the data that needs them.
 */
#include <gtest/gtest.h>

#include "reachability/StunCodec.h"
#include "reachability/UdpSocket.h"
#include "support/PrivateCoturn.h"

using namespace LH;
using namespace LHTest;

namespace {

// The codec by hand against a real TURN server: the long-term credential challenge, signed
// requests whose answers verify, and data through the relay both ways.
class TurnCodecCoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing server makes the test skip rather than fail; a server that fails to start is a
    // failure, with its log attached.
    if (auto why = PrivateCoturn::unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(coturn.start()) << coturn.log();
  }

  struct Answer {
    Bytes bytes;
    TurnDatagram sorted;
  };

  // Sends one request and waits for the answer with its transaction id.
  std::optional<Answer> transact(uint16_t type, StunAttributes attributes, const std::optional<Bytes>& key = {}) {
    // Credentials are appended only for signed requests, using the realm and nonce stored from the
    // challenge, so signed calls must follow it.
    if (key) {
      attributes.push_back({StunAttribute::username, toBytes(coturn.user())});
      attributes.push_back({StunAttribute::realm, toBytes(realm)});
      attributes.push_back({StunAttribute::nonce, toBytes(nonce)});
    }
    Bytes id = newTransactionId();
    auto message = encodeStunMessage(type, id, attributes, key);
    if (!message) return std::nullopt;
    client.sendTo("127.0.0.1", coturn.port(), *message);
    // Datagrams that do not decode or carry another transaction id are dropped; the loop gives up
    // only when receive yields nothing.
    while (auto d = client.receive()) {
      auto sorted = sortTurnDatagram(d->bytes);
      if (sorted && sorted->transactionId == id) return Answer{d->bytes, *sorted};
    }
    return std::nullopt;
  }

  std::optional<TurnDatagram> receiveSorted() {
    while (auto d = client.receive()) {
      if (auto sorted = sortTurnDatagram(d->bytes)) return sorted;
    }
    return std::nullopt;
  }

  PrivateCoturn coturn;
  UdpSocket client, peer;
  std::string realm, nonce;
};

TEST_F(TurnCodecCoturnTest, ChallengeSignedAllocationAndDataThroughTheRelayBothWays) {
  // REQUESTED-TRANSPORT puts protocol 17 (UDP) in the first byte, followed by three zero bytes;
  // LIFETIME 0x0258 is 2*256+88 = 600 seconds.
  const StunAttributes allocate{{StunAttribute::requestedTransport, {17, 0, 0, 0}},
                                {StunAttribute::lifetime, {0, 0, 0x02, 0x58}}};
  // Unsigned: the challenge.
  auto challenge = transact(StunType::allocate, allocate);
  ASSERT_TRUE(challenge);
  ASSERT_EQ(challenge->sorted.kind, TurnDatagram::Kind::error);
  EXPECT_EQ(challenge->sorted.errorCode, 401);
  realm = toString(challenge->sorted.attributes[StunAttribute::realm]);
  nonce = toString(challenge->sorted.attributes[StunAttribute::nonce]);
  EXPECT_EQ(realm, coturn.realm());
  ASSERT_FALSE(nonce.empty());
  const Bytes key = longTermKey(coturn.user(), realm, coturn.secret());
  // The secret is one character longer, so checks against this key must fail.
  const Bytes otherKey = longTermKey(coturn.user(), realm, coturn.secret() + "x");

  // Signed: accepted, and the answer is signed with the same key.
  auto allocated = transact(StunType::allocate, allocate, key);
  ASSERT_TRUE(allocated);
  ASSERT_EQ(allocated->sorted.kind, TurnDatagram::Kind::success) << allocated->sorted.errorCode << coturn.log();
  EXPECT_TRUE(checkMessageIntegrity(allocated->bytes, key));
  EXPECT_FALSE(checkMessageIntegrity(allocated->bytes, otherKey));
  auto relayed = decodeXorAddress(allocated->sorted.attributes[StunAttribute::xorRelayedAddress]);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->first, "127.0.0.1");
  // The relay port must fall in a band offset from the server port, e.g. server 3478 gives 3578 to
  // 3618.
  EXPECT_GE(relayed->second, coturn.port() + 100);
  EXPECT_LE(relayed->second, coturn.port() + 140);
  auto seen = decodeXorAddress(allocated->sorted.attributes[StunAttribute::xorMappedAddress]);
  ASSERT_TRUE(seen);
  // Over loopback the server sees the client socket's own address, untranslated.
  EXPECT_EQ(*seen, std::pair(std::string("127.0.0.1"), client.port()));

  // Another key is refused.
  auto wrong = transact(StunType::refresh, {{StunAttribute::lifetime, {0, 0, 0x02, 0x58}}}, otherKey);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->sorted.kind, TurnDatagram::Kind::error);
  EXPECT_EQ(wrong->sorted.errorCode, 401);

  auto permitted = transact(StunType::createPermission, {{StunAttribute::xorPeerAddress, *encodeXorAddress("127.0.0.1", 0)}},
                            key);
  ASSERT_TRUE(permitted);
  ASSERT_EQ(permitted->sorted.kind, TurnDatagram::Kind::success) << permitted->sorted.errorCode;
  EXPECT_TRUE(checkMessageIntegrity(permitted->bytes, key));

  // A Send indication of a full-size payload reaches the peer from the relayed port.
  Bytes payload(1200);
  // The byte pattern wraps modulo 256 (index 20 gives 260, stored as 4), so a reordered or
  // truncated payload would not compare equal.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13);
  const Bytes peerAddress = *encodeXorAddress("127.0.0.1", peer.port());
  // Indications carry no integrity, so this one is sent unsigned.
  client.sendTo("127.0.0.1", coturn.port(),
                *encodeStunMessage(StunType::sendIndication, newTransactionId(),
                                   {{StunAttribute::xorPeerAddress, peerAddress}, {StunAttribute::data, payload}}));
  auto atPeer = peer.receive();
  ASSERT_TRUE(atPeer);
  EXPECT_EQ(atPeer->bytes, payload);
  // The peer must see the datagram coming from the relayed port, not from the server's listening
  // port.
  EXPECT_EQ(atPeer->port, relayed->second);

  // The peer's answer comes back as a Data indication.
  peer.sendTo("127.0.0.1", relayed->second, toBytes("back"));
  auto data = receiveSorted();
  ASSERT_TRUE(data);
  ASSERT_EQ(data->kind, TurnDatagram::Kind::dataIndication);
  EXPECT_EQ(data->attributes[StunAttribute::data], toBytes("back"));
  EXPECT_EQ(decodeXorAddress(data->attributes[StunAttribute::xorPeerAddress]),
            std::pair(std::string("127.0.0.1"), peer.port()));

  // With a channel bound, ChannelData of an odd length goes and comes back exactly.
  auto bound = transact(StunType::channelBind,
                        {{StunAttribute::channelNumber, {0x40, 0x00, 0, 0}}, {StunAttribute::xorPeerAddress, peerAddress}},
                        key);
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->sorted.kind, TurnDatagram::Kind::success) << bound->sorted.errorCode;
  client.sendTo("127.0.0.1", coturn.port(), *encodeChannelData(0x4000, toBytes("chan!")));
  auto viaChannel = peer.receive();
  ASSERT_TRUE(viaChannel);
  EXPECT_EQ(toString(viaChannel->bytes), "chan!");
  peer.sendTo("127.0.0.1", relayed->second, toBytes("odd"));
  auto channelBack = receiveSorted();
  ASSERT_TRUE(channelBack);
  // Once the channel is bound, the peer's traffic returns as ChannelData instead of a Data
  // indication.
  ASSERT_EQ(channelBack->kind, TurnDatagram::Kind::channelData);
  EXPECT_EQ(channelBack->channel, 0x4000);
  EXPECT_EQ(toString(channelBack->data), "odd");

  // Released with a lifetime of 0.
  auto released = transact(StunType::refresh, {{StunAttribute::lifetime, {0, 0, 0, 0}}}, key);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->sorted.kind, TurnDatagram::Kind::success) << released->sorted.errorCode;
}

}  // namespace
