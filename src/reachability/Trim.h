#pragma once
#include <string_view>

namespace LH {

inline constexpr std::string_view asciiBlanks = " \t\r\n\v\f";

// `text` without the leading and trailing characters listed in `blanks`.
inline std::string_view trim(std::string_view text, std::string_view blanks = asciiBlanks) {
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace LH
