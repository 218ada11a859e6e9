/*
 * Checks that nesting depth is counted the same way by the depth check and by the parser that uses
 * it. Only arrays and objects add a level: a scalar has depth 0 and "{}" has depth 1. Brackets
 * inside strings and keys do not count, and sibling containers do not add up. parseOutsideJson
 * returns a discarded value for input that is too deep, malformed, empty or has trailing text.
 * Otherwise its result equals an ordinary Json::parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/JsonLimits.h"

using namespace LH;

namespace {

// arrays(3) gives "[[[]]]": depth 3.
std::string arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLimits, DepthIsCountedOverArraysAndObjectsOnly) {
  struct {
    const char* name;
    std::string text;
    size_t limit;
    bool within;
  } cases[] = {
      {"scalar at limit 0", "7", 0, true},
      {"empty object at limit 0", "{}", 0, false},
      {"empty object at limit 1", "{}", 1, true},
      {"two arrays at limit 1", "[[]]", 1, false},
      {"object in array at limit 2", "[{\"a\":1}]", 2, true},
      {"array in object in array at limit 2", "[{\"a\":[]}]", 2, false},
      {"siblings do not add up", "[[],[],{\"a\":1},[[]]]", 3, true},
      {"brackets inside strings", "[\"[[[[{{{{\", \"\\\"[[[\"]", 1, true},
      {"brackets inside keys", "{\"[[[[\":{}}", 2, true},
      {"exactly at the default", arrays(maxOutsideJsonDepth), maxOutsideJsonDepth, true},
      {"one past the default", arrays(maxOutsideJsonDepth + 1), maxOutsideJsonDepth, false},
      {"400,000 arrays", arrays(400'000), maxOutsideJsonDepth, false},
      {"400,000 open arrays, never closed", std::string(400'000, '['), maxOutsideJsonDepth, false},
      {"not JSON", "{\"a\":", maxOutsideJsonDepth, false},
      {"trailing text", "{} x", maxOutsideJsonDepth, false},
      {"empty", "", maxOutsideJsonDepth, false},
  };
  for (const auto& c : cases) {
    // Both functions must agree on every case, including invalid text, which counts as not within
    // the limit.
    EXPECT_EQ(jsonNestsWithin(c.text, c.limit), c.within) << c.name;
    Json parsed = parseOutsideJson(c.text, c.limit);
    EXPECT_EQ(!parsed.is_discarded(), c.within) << c.name;
    if (c.within) {
      // Within the limit, the result must be the same document an unrestricted parse gives.
      EXPECT_EQ(parsed, Json::parse(c.text)) << c.name;
    }
  }
}

}  // namespace
