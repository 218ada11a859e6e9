#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace LH {

// RFC 4648 base64 with padding, no line breaks.
std::string base64(const uint8_t* data, size_t size);
inline std::string base64(const Bytes& bytes) { return base64(bytes.data(), bytes.size()); }
// base64url without padding.
std::string base64url(const Bytes& bytes);
// Accepts both alphabets, with or without padding; nothing on any other character.
std::optional<Bytes> base64Decode(std::string_view text);

std::string hex(const uint8_t* data, size_t size);  // lowercase
inline std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace LH
