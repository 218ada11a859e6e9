/*
 * Tests LH::Unicode's UTF-8 handling: decoding and encoding with a U+FFFD replacement for bad
 * input, validity checks, full locale-free uppercasing, letter and number classes, grapheme
 * segmentation and prefixes, byte truncation that never splits a code point, and Japanese-style
 * date formatting in the local zone.
 */
#include "base/Unicode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace LH;

namespace {

TEST(Unicode, DecodeEncodeAndValidity) {
  // One code point of each UTF-8 length, from one to four bytes, checked in both directions.
  EXPECT_EQ(Unicode::decode("aé日😀"), U"aé日😀");
  EXPECT_EQ(Unicode::encode(U"aé日😀"), "aé日😀");
  // Each byte of a rejected sequence decodes to its own U+FFFD, so the four bytes above U+10FFFF
  // give four of them; an encoded U+FFFD in the input is itself valid.
  struct {
    std::string bytes;
    bool valid;
    std::u32string decoded;
  } cases[] = {
      {"", true, U""},
      {"plain", true, U"plain"},
      {"\xEF\xBF\xBD", true, U"\uFFFD"},
      {"\xFF", false, U"\uFFFD"},
      {"\xC0\xAF", false, U"\uFFFD\uFFFD"},          // overlong '/'
      {"\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"a\xE6\x97", false, U"a\uFFFD\uFFFD"},        // cut short
  };
  for (auto& c : cases) {
    EXPECT_EQ(Unicode::isValid(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(Unicode::decode(c.bytes), c.decoded) << c.bytes;
  }
  // A lone surrogate or a value past U+10FFFF encodes as the replacement character's three bytes.
  EXPECT_EQ(Unicode::encode(char32_t(0xD800)), "\xEF\xBF\xBD");
  EXPECT_EQ(Unicode::encode(char32_t(0x110000)), "\xEF\xBF\xBD");
}

TEST(Unicode, UpperIsFullAndLocaleIndependent) {
  EXPECT_EQ(Unicode::upper("ab-12-cd"), "AB-12-CD");
  // A full mapping can lengthen the text: one lowercase letter becomes two capitals.
  EXPECT_EQ(Unicode::upper("straße"), "STRASSE");
  EXPECT_EQ(Unicode::upper("istanbul"), "ISTANBUL") << "no Turkish dotted capital";
  // The digraph maps to its uppercase form, not its titlecase one.
  EXPECT_EQ(Unicode::upper("ǆ"), "Ǆ");
  // Kana have no case and pass through unchanged.
  EXPECT_EQ(Unicode::upper("あア"), "あア");
}

TEST(Unicode, LetterAndNumberClasses) {
  struct {
    char32_t c;
    // Digits of other scripts, Roman numerals and fractions count as numbers; a combining accent,
    // an emoji, fullwidth punctuation and the ideographic space do not.
    bool expected;
  } cases[] = {{U'a', true},      {U'Z', true},       {U'5', true},       {U'あ', true},
               {U'\u0661', true}, {U'\u2167', true},  {U'\u00BD', true},  {U'-', false},
               {U' ', false},     {U'_', false},      {U'\u0301', false}, {U'😀', false},
               {U'（', false},    {U'\u3000', false}};
  for (auto& c : cases) EXPECT_EQ(Unicode::isLetterOrNumber(c.c), c.expected) << uint32_t(c.c);
}

TEST(Unicode, Graphemes) {
  struct {
    std::string text;
    size_t count;
  } cases[] = {{"", 0},
               {"ab", 2},
               {"e\u0301", 1},
               {"🇯🇵", 1},
               {"👨‍👩‍👧", 1},
               {"\r\n", 1},
               {"日本語", 3}};
  // graphemeCount and graphemes must agree: an accent joins its base, a regional-indicator pair is
  // one flag, a ZWJ family is one, and CR LF is one.
  for (auto& c : cases) {
    EXPECT_EQ(Unicode::graphemeCount(c.text), c.count) << c.text;
    EXPECT_EQ(Unicode::graphemes(c.text).size(), c.count) << c.text;
  }
  EXPECT_EQ(Unicode::graphemes("ae\u0301🇯🇵"), (std::vector<std::string>{"a", "e\u0301", "🇯🇵"}));
  // The count is in clusters, not code points: 3 keeps "a", the accented "e" and the flag, and
  // drops "x".
  EXPECT_EQ(Unicode::prefixGraphemes("ae\u0301🇯🇵x", 3), "ae\u0301🇯🇵");
  EXPECT_EQ(Unicode::prefixGraphemes("ab", 5), "ab");
  EXPECT_EQ(Unicode::prefixGraphemes("ab", 0), "");
}

TEST(Unicode, TruncateBytesStopsAtCodePointBoundaries) {
  struct {
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {{"abc", 5, "abc"},     {"abc", 3, "abc"},   {"abc", 2, "ab"},     {"abc", 0, ""},
               {"aé", 2, "a"},        {"aé", 3, "aé"},     {"日本", 4, "日"},    {"日本", 5, "日"},
               {"日本", 2, ""},       {"a😀", 4, "a"},     {"a😀", 5, "a😀"}};
  // truncateBytes backs up to a code point start: "日本" is six bytes, so a limit of 4 or 5 keeps
  // only the first three-byte character, and a limit of 2 keeps nothing.
  for (auto& c : cases) EXPECT_EQ(Unicode::truncateBytes(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST(Unicode, FormatJaInTheLocalZone) {
  // formatJa uses the local zone, so TZ is pinned to UTC and tzset rereads it before any call.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Unicode::formatJa(0, "M月d日 H:mm"), "1月1日 0:00");
  // 1700000000 is 2023-11-14 22:13:20 UTC; M, d and H are unpadded, mm is padded.
  EXPECT_EQ(Unicode::formatJa(1700000000, "M月d日 H:mm"), "11月14日 22:13");
  EXPECT_EQ(Unicode::formatJa(1700000000, "yyyy/MM/dd"), "2023/11/14");
}

}  // namespace
