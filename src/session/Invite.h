#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"
#include "base/Settings.h"

namespace LH {

// What a remote registration code unlocks: how to find and trust this host.
struct InviteInfo {
  std::string hostId;
  std::string lookupKey;
  std::string certPin;
  std::string name;
  std::string rendezvousURL;

  bool operator==(const InviteInfo&) const = default;
  Json toJson() const;
  // Every field required, all texts.
  static std::optional<InviteInfo> fromJson(const Json& json);
};

// Remote registration codes: their format and cryptography.
namespace Invite {

// Digits 2-9 and the capitals without I, L and O.
inline constexpr std::string_view alphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
// Shared with the client app: the lookup-hash prefix (10 ASCII characters ending in a colon)
// and the key-derivation salt (14 ASCII characters).
inline constexpr std::string_view lookupPrefix = "lh-invite:";
inline constexpr std::string_view keySalt = "lumenhaven-inv";
inline constexpr std::string_view keyInfo = "v1";
// A code is accepted this many seconds after it was made.
inline constexpr double lifetime = 1800;
inline constexpr size_t codeLength = 12;

// XXXX-XXXX-XXXX from the alphabet.
std::string newCode();
// Upper-cased, then every character that is not a Unicode letter or number removed.
std::string normalize(std::string_view text);
bool isValidCode(std::string_view text);
// sha256Hex of the prefix and the normalised code.
std::string lookupHash(std::string_view code);
// HKDF-SHA256 of the normalised code: 32 bytes.
Bytes key(std::string_view code);
// Base64 of nonce, ciphertext and tag; nothing when sealing fails.
std::optional<std::string> seal(const InviteInfo& info, std::string_view code);
// What the client does with a blob; nothing for another code or damaged bytes.
std::optional<InviteInfo> open(std::string_view blob, std::string_view code);

}  // namespace Invite
}  // namespace LH
