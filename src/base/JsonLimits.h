#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace LH {

using Json = nlohmann::json;

// Arrays and objects nested deeper than this in JSON from outside are refused. The rendezvous
// records nest four deep; a deeply nested text would otherwise cost a value per level (tens of
// megabytes for a megabyte of brackets) before anything could look at it.
inline constexpr size_t maxOutsideJsonDepth = 32;

// Whether the text is JSON whose arrays and objects nest at most maxDepth deep ("{}" is 1, a
// scalar 0). Builds no value; stops at the first level too deep.
bool jsonNestsWithin(std::string_view text, size_t maxDepth = maxOutsideJsonDepth);

// The text as a JSON value, or a discarded value (is_discarded()) when it is not JSON or nests
// deeper than maxDepth; the depth is checked before any value is built.
Json parseOutsideJson(std::string_view text, size_t maxDepth = maxOutsideJsonDepth);

}  // namespace LH
