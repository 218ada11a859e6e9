#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/Bytes.h"
#include "base/Settings.h"

namespace LH {

// One address at which the host or a client may be reached.
struct Candidate {
  std::string kind;  // "lan", "v6", "upnp", "v4pub", "relay", "stun" or whatever a client sends
  std::string ip;    // dotted IPv4 or IPv6 text (IPv6 wherever it contains ':')
  int64_t port = 0;

  bool isIPv6() const { return ip.find(':') != std::string::npos; }
  bool operator==(const Candidate&) const = default;

  Json toJson() const;
  // All three keys required, of their types.
  static std::optional<Candidate> fromJson(const Json& json);
};

// What a paired client keeps to find the host again from outside the local network.
struct PairingGrant {
  std::string hostId;
  std::string token;
  std::string lookupKey;
  std::optional<std::string> rendezvousURL;  // absent when remote access is off

  bool operator==(const PairingGrant&) const = default;
  Json toJson() const;  // "rendezvousURL" left out when absent
  static std::optional<PairingGrant> fromJson(const Json& json);
};

// Secure random bytes as base64url without padding: 24 bytes give 32 characters.
std::string randomToken(size_t bytes);
// SHA-256 as 64 lowercase hex characters: of a text's UTF-8 bytes, or of raw bytes.
std::string sha256Hex(std::string_view text);
std::string sha256Hex(const Bytes& bytes);
// Position-wise XOR, as long as the shorter input.
Bytes xorBytes(const Bytes& a, const Bytes& b);

}  // namespace LH

template <>
struct std::hash<LH::Candidate> {
  size_t operator()(const LH::Candidate& c) const noexcept {
    size_t h = std::hash<std::string>{}(c.kind);
    h = h * 31 + std::hash<std::string>{}(c.ip);
    return h * 31 + std::hash<int64_t>{}(c.port);
  }
};
