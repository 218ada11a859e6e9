/*
 * Checks the text encoders in Encoding against fixed vectors and round trips. Base64 is standard
 * padded, base64url has no padding, and hex output is lowercase. base64Decode accepts both
 * alphabets, with or without padding, and returns an empty optional for foreign characters or
 * impossible lengths. hexDecode accepts either case and refuses odd lengths and non-hex
 * characters.
 */
#include "base/Encoding.h"

#include <gtest/gtest.h>

#include "base/Crypto.h"

using namespace LH;

namespace {

TEST(Base64, Rfc4648Vectors) {
  struct {
    const char* text;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) {
    EXPECT_EQ(base64(toBytes(c.text)), c.encoded);
    EXPECT_EQ(base64Decode(c.encoded), toBytes(c.text));
  }
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  Bytes b{0xFB, 0xFF};
  EXPECT_EQ(base64(b), "+/8=");
  EXPECT_EQ(base64url(b), "-_8");
  // The same decoder accepts the url alphabet without padding and the standard alphabet with it.
  EXPECT_EQ(base64Decode("-_8"), b);
  EXPECT_EQ(base64Decode("+/8="), b);
  EXPECT_EQ(base64url(toBytes("foob")), "Zm9vYg");
}

TEST(Base64, DecodeRefusesForeignCharactersAndImpossibleLengths) {
  // "Z" and "Zm9vY" have a length of 1 mod 4, which no byte count can produce. "Zm=v" has padding
  // in the middle, and '!' and the space are outside both alphabets.
  const char* bad[] = {"Zm9v!", "Zm 9v", "Z", "Zm9vY", "Zm=v"};
  for (const char* text : bad) EXPECT_FALSE(base64Decode(text)) << text;
}

TEST(Base64, RoundTripsEveryLength) {
  // Lengths 0 to 69 cover every remainder mod 3 many times over.
  for (size_t n = 0; n < 70; ++n) {
    Bytes b = Crypto::randomBytes(n);
    EXPECT_EQ(base64Decode(base64(b)), b);
    EXPECT_EQ(base64Decode(base64url(b)), b);
    // The padded length rounds up to whole 4-character groups: n = 4 gives (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(base64(b).size(), (n + 2) / 3 * 4);
  }
}

TEST(Hex, LowercaseOutAndEitherCaseIn) {
  EXPECT_EQ(hex(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");
  EXPECT_EQ(hex(Bytes{}), "");
  EXPECT_EQ(hexDecode("000FA0ff"), (Bytes{0x00, 0x0F, 0xA0, 0xFF}));
  EXPECT_EQ(hexDecode(""), Bytes{});
  // Odd length is refused.
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
  // A 0x prefix is not accepted; 'x' is not a hex digit.
  EXPECT_FALSE(hexDecode("0x"));
}

}  // namespace
