/*
 * Tests for the record helpers: random base64url tokens, SHA-256 hex digests, XOR of byte lists,
 * and the JSON forms of PairingGrant and Candidate. Each JSON test checks both the written form
 * and which inputs fromJson refuses.
 */
#include "records/Records.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "base/Encoding.h"

using namespace LH;

namespace {

TEST(RandomToken, LengthsAreBase64urlWithoutPadding) {
  struct {
    size_t bytes;
    size_t chars;
  } cases[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 6}, {24, 32}, {25, 34}, {32, 43}};
  for (auto& c : cases) {
    std::string token = randomToken(c.bytes);
    EXPECT_EQ(token.size(), c.chars) << c.bytes;
    // The decoder must accept the unpadded form and give back exactly the requested number of
    // bytes.
    auto decoded = base64Decode(token);
    ASSERT_TRUE(decoded) << token;
    EXPECT_EQ(decoded->size(), c.bytes);
  }
}

TEST(RandomToken, OnlyTheUrlAlphabetAndNeverRepeats) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::string> seen;
  std::set<char> used;
  // 2000 tokens of 24 bytes are 32 characters each, 64,000 in all. That is enough for every one of
  // the 64 symbols to appear.
  for (int i = 0; i < 2000; ++i) {
    std::string token = randomToken(24);
    for (char c : token) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << token;
      used.insert(c);
    }
    seen.insert(token);
  }
  // A single duplicate token would shrink the set below 2000.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(used.size(), 64u) << "64,000 random characters should use the whole alphabet, '-' and '_' included";
}

TEST(Sha256Hex, KnownDigestsOfTextAndBytes) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The byte and text overloads must agree on the same content, including the empty input.
  EXPECT_EQ(sha256Hex(Bytes{'a', 'b', 'c'}), sha256Hex("abc"));
  EXPECT_EQ(sha256Hex(Bytes{}), sha256Hex(""));
  // Texts are hashed as their UTF-8 bytes.
  EXPECT_EQ(sha256Hex("日本"), sha256Hex(Bytes{0xE6, 0x97, 0xA5, 0xE6, 0x9C, 0xAC}));
  EXPECT_NE(sha256Hex("abc"), sha256Hex("abd"));
}

TEST(XorBytes, AsLongAsTheShorterList) {
  struct {
    Bytes a, b, expected;
  } cases[] = {
      {{0x21, 0x12, 0xA4, 0x42}, {0x00, 0xFF}, {0x21, 0xED}},
      {{0x00, 0xFF}, {0x21, 0x12, 0xA4, 0x42}, {0x21, 0xED}},
      {{}, {1, 2, 3}, {}},
      {{1, 2, 3}, {}, {}},
      {{0xF0, 0x0F}, {0xFF, 0xFF}, {0x0F, 0xF0}},
  };
  for (auto& c : cases) EXPECT_EQ(xorBytes(c.a, c.b), c.expected);
}

TEST(PairingGrant, JsonFormWithAndWithoutUrl) {
  PairingGrant g{"host", "tok", "look", std::nullopt};
  Json j = g.toJson();
  EXPECT_EQ(j.size(), 3u);
  // An absent URL is left out entirely rather than written as null.
  EXPECT_FALSE(j.contains("rendezvousURL"));
  EXPECT_EQ(j, Json::parse(R"({"hostId":"host","token":"tok","lookupKey":"look"})"));
  EXPECT_EQ(PairingGrant::fromJson(j), g);

  g.rendezvousURL = "https://example.test/lh/";
  EXPECT_EQ(g.toJson().size(), 4u);
  EXPECT_EQ(PairingGrant::fromJson(g.toJson()), g);
}

TEST(PairingGrant, ReadingRequiresTheFirstThreeKeys) {
  struct {
    const char* json;
    bool reads;
  } cases[] = {
      {R"({"hostId":"h","token":"t","lookupKey":"k"})", true},
      {R"({"hostId":"h","token":"t","lookupKey":"k","rendezvousURL":null})", true},
      {R"({"hostId":"h","token":"t","lookupKey":"k","rendezvousURL":5})", false},
      {R"({"hostId":"h","token":"t"})", false},
      {R"({"hostId":"h","token":1,"lookupKey":"k"})", false},
      {R"({"hostId":null,"token":"t","lookupKey":"k"})", false},
      {R"(["h","t","k"])", false},
  };
  // rendezvousURL may be missing or null but not another type. The other three keys must be
  // present strings, and a non-object never reads.
  for (auto& c : cases) EXPECT_EQ(PairingGrant::fromJson(Json::parse(c.json)).has_value(), c.reads) << c.json;
}

TEST(Candidate, EqualityAndHashCoverEveryField) {
  Candidate base{"lan", "192.168.1.2", 47800};
  EXPECT_EQ(base, (Candidate{"lan", "192.168.1.2", 47800}));
  EXPECT_NE(base, (Candidate{"v4pub", "192.168.1.2", 47800}));
  EXPECT_NE(base, (Candidate{"lan", "192.168.1.3", 47800}));
  EXPECT_NE(base, (Candidate{"lan", "192.168.1.2", 47801}));
  EXPECT_NE(base, (Candidate{"LAN", "192.168.1.2", 47800})) << "texts compare exactly";

  // The two equal candidates collapse into one set entry, leaving two.
  std::unordered_set<Candidate> set{base, Candidate{"lan", "192.168.1.2", 47800}, Candidate{"upnp", "192.168.1.2", 47800}};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<Candidate>{}(base), std::hash<Candidate>{}(Candidate{"lan", "192.168.1.2", 47800}));
}

TEST(Candidate, JsonFormAndAddressFamily) {
  // 70000 does not fit in 16 bits, yet it survives the round trip.
  Candidate c{"v6", "2001:db8::1", 70000};  // the record puts no bound on the port
  EXPECT_EQ(c.toJson(), Json::parse(R"({"kind":"v6","ip":"2001:db8::1","port":70000})"));
  EXPECT_EQ(Candidate::fromJson(c.toJson()), c);
  EXPECT_TRUE(c.isIPv6());
  EXPECT_FALSE((Candidate{"lan", "10.0.0.1", 1}).isIPv6());

  const char* unreadable[] = {R"({"kind":"lan","ip":"10.0.0.1"})", R"({"kind":"lan","port":1})",
                              R"({"ip":"10.0.0.1","port":1})", R"({"kind":"lan","ip":"10.0.0.1","port":"1"})",
                              R"({"kind":1,"ip":"10.0.0.1","port":1})",
                              R"({"kind":"lan","ip":"10.0.0.1","port":18446744073709551615})", R"([])"};
  // Each entry lacks a key, has a key of the wrong type, has a port too large to be read, or is
  // not an object.
  for (const char* text : unreadable) EXPECT_FALSE(Candidate::fromJson(Json::parse(text))) << text;
}

}  // namespace
