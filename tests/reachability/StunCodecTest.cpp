/*
 * Checks the STUN and TURN codec against hand-written bytes: attribute padding and the walk that
 * reads attributes back, the long-term key and the message-integrity HMAC, XOR addresses, the
 * sorting of relay datagrams, the limits of the 16-bit length fields, TURN credentials read from
 * JSON, and the Binding-response reader. Most cases build a message with stunHeader and hexBytes,
 * so the header's length can disagree with the bytes that follow. Every message carries the one
 * transaction id txid, which sortTurnDatagram and parseResponse are checked against.
 */
#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "base/Encoding.h"
#include "reachability/StunCodec.h"

using namespace LH;

namespace {

// Spaces only group the digits in the tables below; they are dropped before decoding, and the
// remaining text is expected to be valid hex.
Bytes hexBytes(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (c != ' ') clean += c;
  return *hexDecode(clean);
}

// Twelve bytes, the size of a STUN transaction id.
const Bytes txid = hexBytes("b7e7a701bc34d686fa87dfae");

// A message with the given attributes written by hand: type 0x0101, length as given.
Bytes message(uint16_t length, const std::string& attributesHex, uint16_t type = 0x0101) {
  // The length field is written as given, not counted from the attribute bytes, so a case can
  // state a length shorter or longer than what follows.
  Bytes m = stunHeader(type, length, txid);
  Bytes a = hexBytes(attributesHex);
  m.insert(m.end(), a.begin(), a.end());
  return m;
}

TEST(StunCodec, AttributesArePaddedAndThePaddingCounts) {
  auto m = encodeStunMessage(StunType::allocate, txid, {{0x0006, toBytes("abcde")}});
  ASSERT_TRUE(m);
  // Five value bytes pad to eight, so the attribute takes 4 + 8 = 12 bytes and the header length
  // reads 000c.
  EXPECT_EQ(hex(*m), "0003000c2112a442" + hex(txid) + "000600056162636465000000");
  // Reads back: the value without its padding.
  EXPECT_EQ(parseStunAttributes(*m).at(0x0006), toBytes("abcde"));
}

TEST(StunCodec, IntegrityComesLastOverAHeaderThatAlreadyCountsIt) {
  Bytes key = longTermKey("user", "realm", "secret");
  StunAttributes attrs{{StunAttribute::username, toBytes("user")}, {StunAttribute::realm, toBytes("realm")}};
  auto m = encodeStunMessage(StunType::refresh, txid, attrs, key);
  ASSERT_TRUE(m);
  // USERNAME "user" is 4 + 4 bytes; REALM "realm" is 5 bytes padded to 8, plus its 4-byte header.
  size_t attributeBytes = 8 + 12;
  ASSERT_EQ(m->size(), 20 + attributeBytes + 24);
  // The header length counts MESSAGE-INTEGRITY's 24 bytes (4 header + 20 HMAC-SHA1): 20 + 24 = 44.
  EXPECT_EQ((*m)[2] << 8 | (*m)[3], int(attributeBytes + 24));
  size_t at = 20 + attributeBytes;
  EXPECT_EQ(Bytes(m->begin() + at, m->begin() + at + 4), hexBytes("00080014"));
  Bytes before(m->begin(), m->begin() + at);
  // The HMAC covers every byte before the attribute, including the header that already counts it.
  EXPECT_EQ(Bytes(m->begin() + at + 4, m->end()), Crypto::hmacSha1(key, before));
  EXPECT_TRUE(checkMessageIntegrity(*m, key));
}

TEST(StunCodec, LongTermKeyIsTheMd5OfTheJoinedTextAsItStands) {
  // md5("Ab C:Realm x:p@ss Word") computed independently.
  EXPECT_EQ(hex(longTermKey("Ab C", "Realm x", "p@ss Word")), hex(Crypto::md5("Ab C:Realm x:p@ss Word")));
  // The key is the MD5 of the three parts joined with colons; spaces and case are kept as given.
  EXPECT_EQ(hex(longTermKey("user", "realm", "pass")), "8493fbc53ba582fb4c044c456bdc40eb");
  EXPECT_NE(longTermKey("User", "realm", "pass"), longTermKey("user", "realm", "pass"));
}

TEST(StunCodec, IntegrityFailsWithAnotherKeyWithoutTheAttributeAndOnAnyAlteredByte) {
  Bytes key = longTermKey("u", "r", "s");
  auto m = encodeStunMessage(0x0103, txid, {{StunAttribute::lifetime, hexBytes("00000258")}}, key);
  ASSERT_TRUE(m);
  EXPECT_TRUE(checkMessageIntegrity(*m, key));
  EXPECT_FALSE(checkMessageIntegrity(*m, longTermKey("u", "r", "t")));
  // The same message without a key has no integrity attribute, so it never passes.
  EXPECT_FALSE(checkMessageIntegrity(*encodeStunMessage(0x0103, txid, {{StunAttribute::lifetime, hexBytes("00000258")}}),
                                     key));
  // Flips every byte of the header and attributes, but not the integrity attribute itself.
  for (size_t i = 0; i < m->size() - 24; ++i) {
    if (i == 2 || i == 3) continue;  // the length: changing it moves the walk's end
    Bytes altered = *m;
    altered[i] ^= 0x01;
    EXPECT_FALSE(checkMessageIntegrity(altered, key)) << "byte " << i;
  }
  // A FINGERPRINT after a correct integrity attribute does not disturb it.
  Bytes withFingerprint = *m;
  // A FINGERPRINT attribute, type 0x8028 with a 4-byte value.
  withFingerprint.insert(withFingerprint.end(), {0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4});
  // Only the low byte changes: the length goes from 0x0020 (8 + 24) to 0x0028, with no carry into
  // byte 2.
  withFingerprint[3] += 8;
  EXPECT_TRUE(checkMessageIntegrity(withFingerprint, key));
  // An integrity attribute of another length never passes.
  EXPECT_FALSE(checkMessageIntegrity(message(8, "00080004 01020304"), key));
}

TEST(StunCodec, XorAddressesEncodeOnlyFromAValidDottedQuad) {
  // The port is XORed with the cookie's top 16 bits: 3478 = 0x0d96, and 0x0d96 ^ 0x2112 = 0x2c84.
  // The address is XORed with the whole cookie.
  EXPECT_EQ(hex(*encodeXorAddress("192.0.2.1", 3478)), "00012c84e112a643");
  auto back = decodeXorAddress(hexBytes("00012c84e112a643"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, "192.0.2.1");
  EXPECT_EQ(back->second, 3478);
  // Ports are clamped.
  EXPECT_EQ(decodeXorAddress(*encodeXorAddress("10.0.0.1", -5))->second, 0);
  EXPECT_EQ(decodeXorAddress(*encodeXorAddress("10.0.0.1", 70000))->second, 65535);
  for (const char* bad : {"2001:db8::1", "10.0.0", "relay.example", "1.2.3.999.4", "1.2.3.256", "1..2.3.4",
                          " 1.2.3.4", "1.2.3.4 ", "01.2.3.4", "", "1.2.3.4.5"})
    EXPECT_FALSE(encodeXorAddress(bad, 1)) << bad;
  // Twelve bytes including the NUL and what follows, so a reader that stopped at the NUL would
  // accept it.
  EXPECT_FALSE(encodeXorAddress(std::string("1.2.3.4\0junk", 12), 1));
}

TEST(StunCodec, XorAddressesDecodeOnlyIPv4OfEightBytesOrMore) {
  // Family 0x02 (IPv6) is refused, as is a value of seven bytes.
  EXPECT_FALSE(decodeXorAddress(hexBytes("00022c84e112a643")));
  EXPECT_FALSE(decodeXorAddress(hexBytes("00012c84e112a6")));
  auto longer = decodeXorAddress(hexBytes("00012c84e112a643ffff"));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->first, "192.0.2.1");
  // The cookie XORed with itself gives all zero bits.
  const uint8_t zero[4] = {0x21, 0x12, 0xA4, 0x42};
  EXPECT_EQ(xorWithCookie(zero), "0.0.0.0");
}

TEST(StunCodec, TheAttributeWalk) {
  struct Case {
    const char* name;
    Bytes message;
    StunAttributeMap expected;
  };
  const Case cases[] = {
      {"first occurrence wins", message(16, "00060001 61000000 00060001 62000000"), {{0x0006, toBytes("a")}}},
      {"truncated last attribute keeps earlier ones", message(16, "00060001 61000000 0013000a 6263"),
       {{0x0006, toBytes("a")}}},
      // A header length of 8 on a 40-byte datagram: only the attribute at offset 20 is seen.
      {"the header length ends the walk", message(8, "00060004 61626364 00140004 72656c6d 00150000"),
       {{0x0006, toBytes("abcd")}}},
      {"a length past the datagram is cut to it", message(400, "00060001 61000000"), {{0x0006, toBytes("a")}}},
      {"fewer than 4 bytes left", message(3, "000600"), {}},
      {"no attributes", message(0, ""), {}},
      {"empty value", message(4, "00150000"), {{0x0015, {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStunAttributes(c.message), c.expected) << c.name;
  // Under the 20-byte header: nothing to walk.
  EXPECT_TRUE(parseStunAttributes(Bytes(19, 0)).empty());
}

TEST(StunCodec, DatagramsFromTheRelayAreSorted) {
  // ChannelData: exactly the stated length, never less.
  EXPECT_FALSE(sortTurnDatagram(hexBytes("400000")));
  // States 10 data bytes but carries only 8 once resized to 12.
  Bytes shortChannel = hexBytes("4000000a");
  shortChannel.resize(12, 0x55);
  EXPECT_FALSE(sortTurnDatagram(shortChannel));
  Bytes channel = hexBytes("4001000a");
  for (int i = 0; i < 20; ++i) channel.push_back(uint8_t(i));
  auto c = sortTurnDatagram(channel);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, TurnDatagram::Kind::channelData);
  EXPECT_EQ(c->channel, 0x4001);
  // Twenty bytes follow but the header states 10: only those 10 are the data.
  EXPECT_EQ(c->data, Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // STUN needs 20 bytes and the cookie.
  Bytes wrongCookie = stunHeader(0x0101, 0, txid);
  // Byte 7 is the cookie's last byte.
  wrongCookie[7] ^= 1;
  EXPECT_FALSE(sortTurnDatagram(wrongCookie));
  Bytes nineteen = stunHeader(0x0101, 0, txid);
  nineteen.pop_back();
  EXPECT_FALSE(sortTurnDatagram(nineteen));

  struct Case {
    uint16_t type;
    std::string attributes;
    std::optional<TurnDatagram::Kind> kind;
    int errorCode = 0;
  };
  const Case cases[] = {
      {0x0017, "00130002 68690000", TurnDatagram::Kind::dataIndication},
      {0x0103, "", TurnDatagram::Kind::success},
      {0x0109, "", TurnDatagram::Kind::success},  // method bits not compared
      {0x0113, "00090010 00000401 556e617574686f72697a6564", TurnDatagram::Kind::error, 401},
      {0x0113, "00090004 00000426", TurnDatagram::Kind::error, 438},
      {0x0113, "00090004 0000ff05", TurnDatagram::Kind::error, 705},  // class is the low three bits only
      {0x0113, "", TurnDatagram::Kind::error, 0},                     // missing
      {0x0113, "00090003 00000400", TurnDatagram::Kind::error, 0},    // shorter than 4
      {0x0003, "", std::nullopt},                                     // a request
      {0x0016, "", std::nullopt},                                     // a Send indication
      {0x0011, "", std::nullopt},                                     // another indication
  };
  for (const auto& k : cases) {
    Bytes a = hexBytes(k.attributes);
    Bytes m = stunHeader(k.type, uint16_t((a.size() + 3) & ~size_t(3)), txid);
    m.insert(m.end(), a.begin(), a.end());
    m.resize(20 + ((a.size() + 3) & ~size_t(3)), 0);
    auto d = sortTurnDatagram(m);
    ASSERT_EQ(d.has_value(), k.kind.has_value()) << std::hex << k.type;
    if (!d) continue;
    EXPECT_EQ(d->kind, *k.kind);
    EXPECT_EQ(d->type, k.type);
    EXPECT_EQ(d->transactionId, txid);
    EXPECT_EQ(d->errorCode, k.errorCode) << std::hex << k.type;
  }
}

TEST(StunCodec, EncodingRefusesWhatTheLengthFieldsCannotHold) {
  // The value alone overflows the 16-bit length field.
  EXPECT_FALSE(encodeStunMessage(StunType::sendIndication, txid, {{StunAttribute::data, Bytes(65536)}}));
  // The largest value that fits with its header and padding, and one byte more.
  auto largest = encodeStunMessage(StunType::sendIndication, txid, {{StunAttribute::data, Bytes(65528)}});
  ASSERT_TRUE(largest);
  // 65528 + 4 header bytes = 65532; one byte more pads to 65532 and totals 65536, which does not
  // fit.
  EXPECT_EQ((*largest)[2] << 8 | (*largest)[3], 65532);
  EXPECT_FALSE(encodeStunMessage(StunType::sendIndication, txid, {{StunAttribute::data, Bytes(65529)}}));
  // With a key, the integrity attribute's 24 bytes count too.
  EXPECT_TRUE(encodeStunMessage(StunType::sendIndication, txid, {{StunAttribute::data, Bytes(65504)}}, Bytes(16)));
  EXPECT_FALSE(encodeStunMessage(StunType::sendIndication, txid, {{StunAttribute::data, Bytes(65505)}}, Bytes(16)));
  EXPECT_FALSE(encodeStunMessage(StunType::sendIndication, txid,
                                 {{StunAttribute::data, Bytes(40000)}, {StunAttribute::data, Bytes(40000)}}));
  EXPECT_FALSE(encodeChannelData(0x4000, Bytes(65536)));
  // ChannelData is channel, length and value, with no padding after the five bytes.
  EXPECT_EQ(hex(*encodeChannelData(0x4000, toBytes("abcde"))), "400000056162636465");
}

TEST(StunCodec, SendIndicationReadsBackAsSent) {
  Bytes peer = *encodeXorAddress("203.0.113.5", 50000);
  Bytes payload(1200);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  auto m = encodeStunMessage(StunType::sendIndication, txid, {{StunAttribute::xorPeerAddress, peer},
                                                              {StunAttribute::data, payload}});
  ASSERT_TRUE(m);
  auto attrs = parseStunAttributes(*m);
  EXPECT_EQ(attrs.at(StunAttribute::data), payload);
  EXPECT_EQ(decodeXorAddress(attrs.at(StunAttribute::xorPeerAddress))->first, "203.0.113.5");
}

TEST(StunCodec, TurnCredentialsNeedAllFourKeys) {
  // "ttl" is accepted but neither kept nor written back by toJson.
  Json good = {{"username", "u"}, {"credential", "c"}, {"host", "relay.example"}, {"port", 3478}, {"ttl", 86400}};
  auto c = TurnCredentials::fromJson(good);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (TurnCredentials{"u", "c", "relay.example", 3478}));
  EXPECT_EQ(c->toJson().dump(), R"({"username":"u","credential":"c","host":"relay.example","port":3478})");
  for (const char* key : {"username", "credential", "host", "port"}) {
    Json missing = good;
    missing.erase(key);
    std::string error;
    EXPECT_FALSE(TurnCredentials::fromJson(missing, &error)) << key;
    EXPECT_NE(error.find(key), std::string::npos) << error;
    Json mistyped = good;
    // Each key gets the wrong JSON type: the port as a string, the others as a number.
    mistyped[key] = key == std::string("port") ? Json("3478") : Json(5);
    EXPECT_FALSE(TurnCredentials::fromJson(mistyped)) << key;
  }
  Json fractional = good;
  fractional["port"] = 3478.5;
  EXPECT_FALSE(TurnCredentials::fromJson(fractional));
  // An error names the key, never the credential's value.
  Json wrong = good;
  wrong["credential"] = Json::array({"hunter2"});
  std::string error;
  EXPECT_FALSE(TurnCredentials::fromJson(wrong, &error));
  EXPECT_EQ(error.find("hunter2"), std::string::npos);
  // Input that is not an object is refused.
  EXPECT_FALSE(TurnCredentials::fromJson(Json::array()));
}

TEST(StunBindingReader, ReadsTheFirstIPv4Mapping) {
  struct Case {
    const char* name;
    std::string attributes;
    std::optional<StunMapping> expected;
  };
  const Case cases[] = {
      {"xor-mapped", "00200008 00015f22e1baa543", StunMapping{"192.168.1.1", 32304}},
      // The Binding response of RFC 5769's IPv4 sample.
      {"rfc sample", "00200008 0001a147e112a643", StunMapping{"192.0.2.1", 32853}},
      {"mapped before xor-mapped", "00010008 0001162ec0a80102 00200008 00015f22e1baa543",
       StunMapping{"192.168.1.2", 5678}},
      {"too short or IPv6 skipped", "00200006 00015f22e1ba0000 00200014 0002" + std::string(36, '0') +
                                        " 00200008 00015f22e1baa543",
       StunMapping{"192.168.1.1", 32304}},
      {"padding after a 5-byte value", "80220005 6162636465000000 00200008 00015f22e1baa543",
       StunMapping{"192.168.1.1", 32304}},
      {"truncated before a mapping", "80220018 61626364 00200008 00015f22e1baa543", std::nullopt},
      {"truncated mapping", "00200008 00015f22e1ba", std::nullopt},
      {"only IPv6", "00200014 0002" + std::string(36, '0'), std::nullopt},
      {"no attributes", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The length field is not examined: write 0 on purpose.
    Bytes m = message(0, c.attributes);
    EXPECT_EQ(STUN::parseResponse(m, txid), c.expected) << c.name;
  }
  // Walks to the datagram's end, not the header's length; no cookie or type check.
  Bytes odd = message(0, "00200008 00015f22e1baa543", 0x0999);
  // Breaks the cookie's first byte; the response is still read.
  odd[4] = 0;
  EXPECT_EQ(STUN::parseResponse(odd, txid), (StunMapping{"192.168.1.1", 32304}));
  // Another transaction id, or a datagram under 20 bytes.
  Bytes other = txid;
  other[11] ^= 1;
  // The last id byte differs, so the response does not belong to this request.
  EXPECT_FALSE(STUN::parseResponse(message(12, "00200008 00015f22e1baa543"), other));
  EXPECT_FALSE(STUN::parseResponse(Bytes(19, 0), txid));
  // A Binding request is the bare 20-byte header: type 0x0001, length 0, cookie and id.
  EXPECT_EQ(hex(STUN::bindingRequest(txid)), "000100002112a442" + hex(txid));
}

}  // namespace
