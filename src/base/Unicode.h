#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace LH::Unicode {

// Invalid UTF-8 sequences decode as U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view codePoints);
std::string encode(char32_t codePoint);
bool isValid(std::string_view utf8);

// Full Unicode upper-casing (root locale).
std::string upper(std::string_view utf8);
// The Unicode letter (L*) and number (N*) general categories.
bool isLetterOrNumber(char32_t c);

// User-perceived characters.
size_t graphemeCount(std::string_view utf8);
// The user-perceived characters, each as its UTF-8 text.
std::vector<std::string> graphemes(std::string_view utf8);
// The first user-perceived characters: at most `count` of them in at most `maxBytes` bytes, cut
// between characters (inside the first one only when it alone is longer than maxBytes). Reads
// no further than maxBytes and one more code point, so a long text costs no more than a short one.
std::string prefixGraphemes(std::string_view utf8, size_t count, size_t maxBytes = SIZE_MAX);
// Calls visit with each user-perceived character in order until it returns false; the text is
// read only as far as that.
void forEachGrapheme(std::string_view utf8, const std::function<bool(std::string_view character)>& visit);
// At most maxBytes bytes, never cut inside a code point.
std::string truncateBytes(std::string_view utf8, size_t maxBytes);

// A date with an ICU pattern in the ja_JP locale and the local time zone, e.g. "M月d日 H:mm".
std::string formatJa(double unixSeconds, std::string_view pattern);

}  // namespace LH::Unicode
