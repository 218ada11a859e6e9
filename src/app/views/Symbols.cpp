/*
 * Maps the symbol names used by the views to code points of the icon font and turns them into
 * drawable text. table() holds the pairs, and codePoint scans it. names() copies its keys once.
 * text() joins a lookup with available(), which checks the font database a single time and logs
 * when the family is missing. font() builds a font restricted to that one family, so that Qt draws
 * no glyph from another font.
 */
#include "app/views/Symbols.h"

#include <QFontDatabase>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/Log.h"

namespace LH::Symbols {
namespace {

// By code point, not ligature name: a font without the ligature would print the name.
const std::vector<std::pair<std::string_view, char32_t>>& table() {
  // Built on first use and kept for the life of the process; the order of the entries is the order
  // names() returns.
  static const std::vector<std::pair<std::string_view, char32_t>> entries = {
      {"display", 0xe30c},                        // desktop_windows
      {"display.and.arrow.down", 0xeb71},         // install_desktop
      {"iphone", 0xe325},                         // phone_iphone
      {"checkmark.circle.fill", 0xe86c},          // check_circle
      {"plus.circle.fill", 0xe147},               // add_circle
      {"exclamationmark.triangle.fill", 0xe002},  // warning
      {"hand.raised.fill", 0xe764},               // back_hand
      {"xmark.octagon.fill", 0xe99a},             // dangerous
      {"globe", 0xe894},                          // language
      {"paintpalette.fill", 0xe40a},              // palette
      {"bolt.fill", 0xea0b},                      // bolt
      {"checkmark.shield.fill", 0xe8e8},          // verified_user
      {"doc.on.doc", 0xe14d},                     // content_copy
      {"checkmark", 0xe5ca},                      // check
      {"trash", 0xe872},                          // delete
  };
  return entries;
}

}  // namespace

// A linear search in which the first matching entry wins; an unknown or empty name gives 0, which
// text() treats as no symbol.
char32_t codePoint(std::string_view name) {
  for (const auto& [n, c] : table())
    if (n == name) return c;
  return 0;
}

const std::vector<std::string_view>& names() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    for (const auto& entry : table()) v.push_back(entry.first);
    return v;
  }();
  return all;
}

QFont font(double pixelSize) {
  QFont f;
  f.setFamilies({QString::fromUtf8(family)});
  // Rounds to the nearest pixel, never below 1: 0.3 gives 1 and 12.6 gives 13.
  f.setPixelSize(std::max(1, int(pixelSize + 0.5)));
  // Without merging, a code point the family lacks is not drawn from a fallback font.
  f.setStyleStrategy(QFont::NoFontMerging);
  return f;
}

bool available() {
  // Looked up once per process, so the log line appears at most once and a font installed later is
  // not noticed.
  static const bool found = [] {
    bool present = QFontDatabase::families().contains(QString::fromUtf8(family));
    if (!present) hostLog("記号のフォント（Material Icons）が見つかりません。記号なしで表示します");
    return present;
  }();
  return found;
}

QString text(std::string_view name) {
  char32_t c = codePoint(name);
  if (!c || !available()) return {};
  return QString::fromUcs4(&c, 1);
}

}  // namespace LH::Symbols
