#pragma once
// What the command-line peers (lh-reach, lh-upnp) share: their arguments and their one JSON line
// of output.
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/Settings.h"

namespace LHTest::Tool {

using Args = std::vector<std::string>;

inline int print(const LH::Json& json, int status) {
  std::cout << json.dump() << std::endl;
  return status;
}

// {"code": null, "text": TEXT}; status 2 is a usage error.
inline int fail(const std::string& text, int status = 1) {
  return print(LH::Json{{"code", nullptr}, {"text", text}}, status);
}

// The whole text as a decimal number, or nothing.
inline std::optional<int64_t> number(const std::string& text) {
  try {
    size_t used = 0;
    int64_t n = std::stoll(text, &used);
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Takes "--NAME VALUE" out of args.
inline std::optional<std::string> take(Args& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != name) continue;
    std::string value = args[i + 1];
    args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace LHTest::Tool
