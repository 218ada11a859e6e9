/*
 * Converts between UTF-8 and code points by hand, and leaves upper-casing, validity, general
 * categories, grapheme boundaries and date formatting to ICU. graphemeCount and graphemes walk a
 * UTF-16 copy. forEachGrapheme and prefixGraphemes read the UTF-8 in place through a UText and get
 * byte offsets. When ICU cannot make a break iterator, both walkers step one code point at a time.
 */
#include "base/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace LH::Unicode {

// A bad lead byte, a truncated sequence or a malformed one yields one U+FFFD and skips only the
// lead byte, so the bytes after it are read again. For example, E2 82 41 gives U+FFFD, U+FFFD,
// 'A'.
std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  size_t i = 0, n = utf8.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(utf8[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    char32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if (c >= 0xC2 && c <= 0xDF) { cp = c & 0x1F; len = 2; }
    else if (c >= 0xE0 && c <= 0xEF) { cp = c & 0x0F; len = 3; }
    else if (c >= 0xF0 && c <= 0xF4) { cp = c & 0x07; len = 4; }
    else { out += U'\uFFFD'; ++i; continue; }
    if (i + len > n) { out += U'\uFFFD'; ++i; continue; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = byte(i + k);
      if ((cc & 0xC0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are invalid.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) { out += U'\uFFFD'; ++i; continue; }
    out += cp;
    i += len;
  }
  return out;
}

// Surrogates and values above U+10FFFF come out as the three bytes of U+FFFD, so the result is
// always valid UTF-8.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) out += char(c);
  else if (c < 0x800) { out += char(0xC0 | (c >> 6)); out += char(0x80 | (c & 0x3F)); }
  else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    out += char(0xE0 | (c >> 12)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    out += char(0xF0 | (c >> 18)); out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F));
  } else out += "\xEF\xBF\xBD";
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) out += encode(c);
  return out;
}

// fromUTF8 substitutes ill-formed sequences, so any invalid input comes back as different bytes.
bool isValid(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
  std::string back;
  s.toUTF8String(back);
  return back == utf8;
}

std::string upper(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool isLetterOrNumber(char32_t c) {
  return (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

namespace {
// Calls visit(endOffsetInUtf16) for each grapheme boundary after the start; stops when it returns false.
template <class Visit>
void eachGrapheme(const icu::UnicodeString& s, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) {
    // For an empty string moveIndex32 stays at 0, so the i > 0 test visits nothing. The i ==
    // s.length() test stops after the last code point.
    for (int32_t i = s.moveIndex32(0, 1); i <= s.length() && i > 0; i = s.moveIndex32(i, 1)) {
      if (!visit(i) || i == s.length()) break;
    }
    return;
  }
  it->setText(s);
  it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
    if (!visit(end)) break;
}
}  // namespace

size_t graphemeCount(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
  size_t count = 0;
  eachGrapheme(s, [&](int32_t) { ++count; return true; });
  return count;
}

std::vector<std::string> graphemes(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())));
  std::vector<std::string> out;
  int32_t start = 0;
  // Offsets are UTF-16 units of s, so each piece is cut from s and converted back to UTF-8.
  eachGrapheme(s, [&](int32_t end) {
    std::string one;
    s.tempSubString(start, end - start).toUTF8String(one);
    out.push_back(std::move(one));
    start = end;
    return true;
  });
  return out;
}

namespace {
// Calls visit(end) with the byte offset of each character boundary after the start, reading the
// UTF-8 in place, until visit returns false.
template <class Visit>
void eachBoundary(std::string_view utf8, Visit visit) {
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), int64_t(utf8.size()), &status);
  // All three steps share one status, so a failure in any of them leads to the code-point
  // fallback.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) it->setText(text, status);
  if (U_FAILURE(status)) {
    // No break rules: code points stand in for characters.
    for (size_t i = 0; i < utf8.size();) {
      // Steps past the lead byte and all its continuation bytes. For "aé" (61 C3 A9) this visits
      // 1, then 3.
      do ++i;
      while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80);
      if (!visit(i)) break;
    }
  } else {
    it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next())
      if (!visit(size_t(end))) break;
  }
  // The iterator still refers to the UText, so it goes first.
  it.reset();
  utext_close(text);
}

// The length of the longest prefix of at most maxBytes bytes that ends between code points.
size_t codePointCut(std::string_view utf8, size_t maxBytes) {
  // If the byte at maxBytes is a continuation byte, the prefix would split a code point, so the
  // cut backs up to its lead. For "é" (C3 A9) with maxBytes 1, the cut is 0.
  if (utf8.size() <= maxBytes) return utf8.size();
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}
}  // namespace

void forEachGrapheme(std::string_view utf8, const std::function<bool(std::string_view)>& visit) {
  size_t start = 0;
  eachBoundary(utf8, [&](size_t end) {
    std::string_view character = utf8.substr(start, end - start);
    start = end;
    return visit(character);
  });
}

std::string prefixGraphemes(std::string_view utf8, size_t count, size_t maxBytes) {
  if (count == 0 || maxBytes == 0) return {};
  // A boundary depends only on the text up to the code point after it: one more code point
  // than maxBytes settles every boundary that can be kept.
  std::string_view window = utf8.substr(0, codePointCut(utf8, maxBytes > SIZE_MAX - 4 ? maxBytes : maxBytes + 4));
  size_t cut = 0, seen = 0;
  eachBoundary(window, [&](size_t end) {
    // With count 2 on "abc", this visits 1 and 2 and then stops at seen == 2, giving "ab".
    if (end > maxBytes) return false;
    cut = end;
    return ++seen < count;
  });
  if (cut == 0) cut = codePointCut(utf8, maxBytes);  // one character longer than maxBytes
  return std::string(utf8.substr(0, cut));
}

std::string truncateBytes(std::string_view utf8, size_t maxBytes) {
  return std::string(utf8.substr(0, codePointCut(utf8, maxBytes)));
}

std::string formatJa(double unixSeconds, std::string_view pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString pat = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), int32_t(pattern.size())));
  icu::SimpleDateFormat fmt(pat, icu::Locale("ja", "JP"), status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString result;
  // ICU's UDate counts milliseconds. A pattern ICU rejects has already returned an empty string.
  fmt.format(UDate(unixSeconds * 1000.0), result);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace LH::Unicode
