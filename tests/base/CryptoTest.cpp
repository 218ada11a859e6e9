/*
 * Pins the Crypto wrappers to fixed known answers: SHA-256 and MD5, HMAC-SHA1, HKDF-SHA256,
 * ChaCha20-Poly1305, P-256 signing and verifying, constant-time comparison and random bytes. Exact
 * hex outputs catch any change in byte order or algorithm parameters. The tamper and bad-size
 * cases show how failure surfaces. chachaOpen, verifyP256Sha256 and P256Key::fromRaw return a
 * falsy result. chachaSeal returns an empty buffer when the key or nonce has the wrong length.
 */
#include "base/Crypto.h"

#include <gtest/gtest.h>

#include "base/Encoding.h"

using namespace LH;
using namespace LH::Crypto;

namespace {

// Spaces are removed first. If the text is not valid hex, value() throws, so a typo in a vector
// fails the test instead of silently comparing against empty bytes.
Bytes hx(std::string text) {
  std::erase(text, ' ');
  return hexDecode(text).value();
}

// Half-open range: range(0x80, 0xa0) gives the 32 bytes 0x80 through 0x9f.
Bytes range(int from, int to) {
  Bytes b;
  for (int i = from; i < to; ++i) b.push_back(uint8_t(i));
  return b;
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(hex(sha256(std::string_view(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(std::string_view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Hmac, Rfc2202Sha1Cases) {
  EXPECT_EQ(hex(hmacSha1(Bytes(20, 0x0b), toBytes("Hi There"))), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmacSha1(toBytes("Jefe"), toBytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // A key longer than the block is hashed first (case 6).
  EXPECT_EQ(hex(hmacSha1(Bytes(80, 0xaa), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(Hkdf, Rfc5869Cases) {
  // A 22-byte input key, 13-byte salt and 10-byte info, with 42 bytes requested, give the 84 hex
  // characters checked here.
  EXPECT_EQ(hex(hkdfSha256(Bytes(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Case 3: no salt, no info.
  EXPECT_EQ(hex(hkdfSha256(Bytes(22, 0x0b), {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Shared key, nonce, associated data, plaintext and expected sealed output for the
// ChaCha20-Poly1305 tests.
class ChaCha : public testing::Test {
 protected:
  // RFC 8439 section 2.8.2.
  Bytes key_ = range(0x80, 0xa0);
  Bytes nonce_ = hx("07000000 4041424344454647");
  Bytes aad_ = hx("50515253 c0c1c2c3c4c5c6c7");
  Bytes plain_ = toBytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.");
  // The expected output is the ciphertext followed by the 16-byte tag. It is split across literals
  // only for line length.
  Bytes sealed_ = hx(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
      "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
      "6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

TEST_F(ChaCha, SealMatchesTheRfcAndOpens) {
  EXPECT_EQ(chachaSeal(key_, nonce_, plain_, aad_), sealed_);
  EXPECT_EQ(chachaOpen(key_, nonce_, sealed_, aad_), plain_);
  // Sealing with no associated data and no plaintext still yields a tag, so the result is exactly
  // 16 bytes and opens to empty bytes.
  Bytes emptySealed = chachaSeal(key_, nonce_, {});
  EXPECT_EQ(emptySealed.size(), 16u);
  EXPECT_EQ(chachaOpen(key_, nonce_, emptySealed), Bytes{});
}

TEST_F(ChaCha, AnyTamperingFailsToOpen) {
  Bytes body = sealed_;
  // A single flipped bit in the ciphertext body must make the tag check fail.
  body[10] ^= 1;
  EXPECT_FALSE(chachaOpen(key_, nonce_, body, aad_));
  Bytes tag = sealed_;
  // A flipped bit in the tag itself must fail as well.
  tag.back() ^= 0x80;
  EXPECT_FALSE(chachaOpen(key_, nonce_, tag, aad_));
  EXPECT_FALSE(chachaOpen(key_, nonce_, sealed_, Bytes{})) << "other associated data";
  Bytes otherNonce = nonce_;
  otherNonce[0] ^= 1;
  EXPECT_FALSE(chachaOpen(key_, otherNonce, sealed_, aad_));
  // Dropping one byte shortens the tag, so opening fails.
  EXPECT_FALSE(chachaOpen(key_, nonce_, Bytes(sealed_.begin(), sealed_.end() - 1), aad_));
  EXPECT_FALSE(chachaOpen(key_, nonce_, Bytes(15, 0), aad_)) << "shorter than a tag";
  // A 31-byte key is refused on open.
  EXPECT_FALSE(chachaOpen(Bytes(31, 0), nonce_, sealed_, aad_));
  // Sealing with a 31-byte key returns an empty buffer.
  EXPECT_TRUE(chachaSeal(Bytes(31, 0), nonce_, plain_).empty());
  // Sealing with a nonce shorter than the fixture's nonce also returns an empty buffer.
  EXPECT_TRUE(chachaSeal(key_, Bytes(8, 0), plain_).empty());
}

TEST(P256, GeneratedKeySignsVerifiesAndRoundTripsRaw) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key);
  Bytes raw = key->raw();
  // The raw form is 0x04 followed by x, y and the private scalar d, 32 bytes each: 1 + 32 + 32 +
  // 32 = 97.
  ASSERT_EQ(raw.size(), 97u);
  EXPECT_EQ(raw[0], 0x04);
  // The public point is the first 65 bytes of the raw form: the prefix plus x and y.
  EXPECT_EQ(key->publicPoint(), Bytes(raw.begin(), raw.begin() + 65));

  auto again = P256Key::fromRaw(raw);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->raw(), raw);

  Bytes message = toBytes("challenge");
  auto sig = again->signSha256(message);
  ASSERT_TRUE(sig);
  EXPECT_EQ((*sig)[0], 0x30) << "DER SEQUENCE";
  EXPECT_TRUE(verifyP256Sha256(key->publicPoint(), message, *sig));
  EXPECT_FALSE(verifyP256Sha256(key->publicPoint(), toBytes("challengf"), *sig));
  Bytes bent = *sig;
  // A bit flipped near the end of the DER signature changes the signature value, so verification
  // fails.
  bent[bent.size() - 3] ^= 1;
  EXPECT_FALSE(verifyP256Sha256(key->publicPoint(), message, bent));
  // A freshly generated key has a different public point, so the signature does not verify against
  // it.
  EXPECT_FALSE(verifyP256Sha256(P256Key::generate()->publicPoint(), message, *sig));
  EXPECT_FALSE(verifyP256Sha256(Bytes(65, 0), message, *sig));
}

TEST(P256, Rfc6979KnownKeyAndSignature) {
  // RFC 6979 A.2.5: the P-256 key and its deterministic SHA-256 signature of "sample".
  Bytes x = hx("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6");
  Bytes y = hx("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
  Bytes d = hx("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  // Builds the same 97-byte raw layout from the known x, y and d.
  Bytes raw{0x04};
  for (const Bytes* part : {&x, &y, &d}) raw.insert(raw.end(), part->begin(), part->end());
  auto key = P256Key::fromRaw(raw);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->raw(), raw);
  Bytes signature = hx(
      "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716022100f7cb1c942d657c41d436c7a1b6e29f"
      "65f3e900dbb9aff4064dc4ab2f843acda8");
  EXPECT_TRUE(verifyP256Sha256(key->publicPoint(), toBytes("sample"), signature));
  EXPECT_FALSE(verifyP256Sha256(key->publicPoint(), toBytes("test"), signature));

  Bytes mismatched = raw;
  mismatched[96] ^= 1;  // another private scalar for the same public point
  EXPECT_FALSE(P256Key::fromRaw(mismatched));
  // A raw form one byte short is refused.
  EXPECT_FALSE(P256Key::fromRaw(Bytes(raw.begin(), raw.end() - 1)));
  Bytes compressed = raw;
  compressed[0] = 0x02;
  // Only the 0x04 uncompressed prefix is accepted; 0x02 is refused even with the rest unchanged.
  EXPECT_FALSE(P256Key::fromRaw(compressed));
}

TEST(ConstantTimeEqual, Table) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("123456", "123456"));
  EXPECT_FALSE(constantTimeEqual("123456", "123457"));
  EXPECT_FALSE(constantTimeEqual("123456", "12345"));
  EXPECT_FALSE(constantTimeEqual("", "1"));
  // The explicit length 3 carries the bytes past the embedded null into the comparison, so the
  // differing last byte is compared.
  EXPECT_FALSE(constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(RandomBytes, SizesAndFreshness) {
  EXPECT_TRUE(randomBytes(0).empty());
  EXPECT_EQ(randomBytes(1000).size(), 1000u);
  // Two 32-byte draws are expected to differ; a chance collision is vanishingly unlikely.
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

}  // namespace
