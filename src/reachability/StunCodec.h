#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Bytes.h"
#include "base/Settings.h"

// The byte-level STUN/TURN layer (RFC 5389, RFC 5766 over UDP, IPv4 only): messages the TURN
// client sends, the long-term-credential integrity, XOR addresses, the attribute reader and the
// sorting of datagrams that come from the relay server. Pure functions, no state.
namespace LH {

inline constexpr uint8_t stunCookie[4] = {0x21, 0x12, 0xA4, 0x42};
inline constexpr size_t stunHeaderSize = 20;
inline constexpr size_t maxStunLength = 65535;

namespace StunType {
inline constexpr uint16_t bindingRequest = 0x0001;
inline constexpr uint16_t allocate = 0x0003;
inline constexpr uint16_t refresh = 0x0004;
inline constexpr uint16_t createPermission = 0x0008;
inline constexpr uint16_t channelBind = 0x0009;
inline constexpr uint16_t sendIndication = 0x0016;
inline constexpr uint16_t dataIndication = 0x0017;
}  // namespace StunType

namespace StunAttribute {
inline constexpr uint16_t mappedAddress = 0x0001;
inline constexpr uint16_t username = 0x0006;
inline constexpr uint16_t messageIntegrity = 0x0008;
inline constexpr uint16_t errorCode = 0x0009;
inline constexpr uint16_t channelNumber = 0x000C;
inline constexpr uint16_t lifetime = 0x000D;
inline constexpr uint16_t xorPeerAddress = 0x0012;
inline constexpr uint16_t data = 0x0013;
inline constexpr uint16_t realm = 0x0014;
inline constexpr uint16_t nonce = 0x0015;
inline constexpr uint16_t xorRelayedAddress = 0x0016;
inline constexpr uint16_t requestedTransport = 0x0019;
inline constexpr uint16_t xorMappedAddress = 0x0020;
}  // namespace StunAttribute

// Attributes to send, written in this order.
using StunAttributes = std::vector<std::pair<uint16_t, Bytes>>;
// Attributes read: the first value of each type.
using StunAttributeMap = std::map<uint16_t, Bytes>;

// The relay access that the rendezvous server's "turn" action hands out. The credential lives in
// memory only: never log or store it.
struct TurnCredentials {
  std::string username;
  std::string credential;
  std::string host;
  int64_t port = 0;

  bool operator==(const TurnCredentials&) const = default;
  nlohmann::ordered_json toJson() const;  // the four keys in field order
  // All four keys required, of their types; other keys ignored. On failure, error (when given)
  // names the key, never a value.
  static std::optional<TurnCredentials> fromJson(const Json& json, std::string* error = nullptr);
};

// 12 fresh bytes from the secure random source.
Bytes newTransactionId();
// The 20-byte header; a transaction id of another size is cut or zero-filled to 12 bytes.
Bytes stunHeader(uint16_t type, uint16_t length, const Bytes& txid);
// Header and attributes, padded to multiples of 4 (the padding counted in the length); with a
// key, a MESSAGE-INTEGRITY attribute last, its HMAC over a header that already counts it.
// Nothing when a value or the whole message would not fit the 16-bit length fields.
std::optional<Bytes> encodeStunMessage(uint16_t type, const Bytes& txid, const StunAttributes& attrs,
                                       const std::optional<Bytes>& key = std::nullopt);
// Channel number, data length, data; no padding. Nothing when the data is over 65,535 bytes.
std::optional<Bytes> encodeChannelData(uint16_t channel, const Bytes& data);
// MD5 of "username:realm:credential", the strings as they are.
Bytes longTermKey(const std::string& username, const std::string& realm, const std::string& credential);

// The 8-byte XOR address of a dotted IPv4 text (exactly four decimal octets, nothing else) and a
// port clamped to 0...65535; nothing for any other text.
std::optional<Bytes> encodeXorAddress(const std::string& ip, int64_t port);
// An IPv4 XOR address value (family 0x01, at least 8 bytes) as (dotted text, port).
std::optional<std::pair<std::string, uint16_t>> decodeXorAddress(const Bytes& value);
// Four bytes XORed with the cookie, in dotted decimal.
std::string xorWithCookie(const uint8_t* fourBytes);

// The attributes up to min(20 + length, size); a truncated attribute ends the walk, keeping the
// ones before it; the first occurrence of a type wins. Empty under 20 bytes.
StunAttributeMap parseStunAttributes(const uint8_t* message, size_t size);
inline StunAttributeMap parseStunAttributes(const Bytes& message) {
  return parseStunAttributes(message.data(), message.size());
}
// Whether the first MESSAGE-INTEGRITY attribute (20 bytes) verifies with the key, over the bytes
// before it with the length field covering it (RFC 5389, 15.4).
bool checkMessageIntegrity(const uint8_t* message, size_t size, const Bytes& key);
inline bool checkMessageIntegrity(const Bytes& message, const Bytes& key) {
  return checkMessageIntegrity(message.data(), message.size(), key);
}

// A datagram from the relay server, sorted.
struct TurnDatagram {
  enum class Kind { channelData, dataIndication, success, error };
  Kind kind = Kind::channelData;
  uint16_t channel = 0;  // channelData
  Bytes data;            // channelData: exactly the stated length
  uint16_t type = 0;     // the STUN kinds
  Bytes transactionId;
  StunAttributeMap attributes;
  int errorCode = 0;  // error: from ERROR-CODE, 0 when missing or short
};
// Nothing for what is dropped or ignored: under 4 bytes, short ChannelData, STUN without its
// cookie or under 20 bytes, requests and indications other than Data.
std::optional<TurnDatagram> sortTurnDatagram(const uint8_t* data, size_t size);
inline std::optional<TurnDatagram> sortTurnDatagram(const Bytes& datagram) {
  return sortTurnDatagram(datagram.data(), datagram.size());
}

// The STUN Binding client's own, smaller reader and its request.
struct StunMapping {
  std::string ip;  // dotted IPv4
  uint16_t port = 0;
  bool operator==(const StunMapping&) const = default;
};

namespace STUN {
// A Binding Request: type 0x0001, length 0, the cookie, the 12-byte transaction id.
Bytes bindingRequest(const Bytes& transactionId);
// The first IPv4 XOR-MAPPED-ADDRESS or MAPPED-ADDRESS, walking to the datagram's end (not the
// header's length); nothing when the transaction id differs, an attribute is truncated or none
// qualifies. Type, length and cookie are not examined.
std::optional<StunMapping> parseResponse(const uint8_t* data, size_t size, const Bytes& transactionId);
inline std::optional<StunMapping> parseResponse(const Bytes& datagram, const Bytes& transactionId) {
  return parseResponse(datagram.data(), datagram.size(), transactionId);
}
}  // namespace STUN

}  // namespace LH
