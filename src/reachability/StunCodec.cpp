/*
 * Builds and reads the STUN and TURN wire forms: a 20-byte header holding type, length, cookie and
 * a 12-byte transaction id, attributes padded to 4-byte multiples, an optional trailing HMAC-SHA1
 * integrity attribute, ChannelData frames, XOR-coded IPv4 addresses, and the JSON form of
 * TurnCredentials. The readers (walkAttributes behind parseStunAttributes and
 * checkMessageIntegrity, sortTurnDatagram, parseResponse) bound every read by the buffer size and
 * stop at the first attribute that overruns. The writers return nothing when a length would exceed
 * maxStunLength.
 */
#include "reachability/StunCodec.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Crypto.h"
#include "reachability/NetInfo.h"

namespace LH {
namespace {

uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void put16(Bytes& out, size_t at, size_t value) {
  out[at] = uint8_t(value >> 8);
  out[at + 1] = uint8_t(value);
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t padded(size_t length) { return (length + 3) & ~size_t(3); }

constexpr size_t integritySize = 24;  // 4-byte attribute header and the 20-byte HMAC

}  // namespace

nlohmann::ordered_json TurnCredentials::toJson() const {
  return nlohmann::ordered_json{{"username", username}, {"credential", credential}, {"host", host}, {"port", port}};
}

// Error texts put the key in double quotes and never include a value, which decodeTurnCredentials
// relies on when it extracts the key.
std::optional<TurnCredentials> TurnCredentials::fromJson(const Json& json, std::string* error) {
  auto fail = [&](const std::string& text) -> std::optional<TurnCredentials> {
    if (error) *error = text;
    return std::nullopt;
  };
  if (!json.is_object()) return fail("not an object");
  TurnCredentials c;
  for (auto [key, field] : {std::pair{"username", &c.username}, {"credential", &c.credential}, {"host", &c.host}}) {
    auto it = json.find(key);
    if (it == json.end()) return fail(std::string("missing \"") + key + "\"");
    if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a string");
    *field = it->get<std::string>();
  }
  auto port = json.find("port");
  if (port == json.end()) return fail("missing \"port\"");
  // A float such as 5.0 is refused, and so is an unsigned value above INT64_MAX, since it could
  // not be read back as int64_t.
  if (!port->is_number_integer() || (port->is_number_unsigned() && port->get<uint64_t>() > uint64_t(INT64_MAX)))
    return fail("\"port\" is not an integer");
  c.port = port->get<int64_t>();
  return c;
}

Bytes newTransactionId() {
  // The generator's per-session level: unpredictable ids at a fraction of the cost of key-grade
  // bytes, which matters with one id per relayed datagram.
  Bytes id(12);
  // A failure aborts the process instead of sending a transaction id that could be predicted.
  if (gnutls_rnd(GNUTLS_RND_RANDOM, id.data(), id.size()) != 0) {
    std::fputs("lumenhaven: the secure random source failed\n", stderr);
    std::abort();
  }
  return id;
}

Bytes stunHeader(uint16_t type, uint16_t length, const Bytes& txid) {
  Bytes h(stunHeaderSize, 0);
  put16(h, 0, type);
  put16(h, 2, length);
  std::memcpy(h.data() + 4, stunCookie, 4);
  // A transaction id shorter than 12 bytes leaves the remaining header bytes zero, and extra bytes
  // are ignored.
  std::memcpy(h.data() + 8, txid.data(), std::min<size_t>(txid.size(), 12));
  return h;
}

std::optional<Bytes> encodeStunMessage(uint16_t type, const Bytes& txid, const StunAttributes& attrs,
                                       const std::optional<Bytes>& key) {
  size_t length = 0;
  for (const auto& [attrType, value] : attrs) {
    // Checking each value by itself first keeps the running sum small enough that it cannot wrap.
    if (value.size() > maxStunLength) return std::nullopt;
    length += 4 + padded(value.size());
  }
  // The header declares the length including the integrity attribute before the HMAC is computed,
  // as the receiver's check expects. For example, one 5-byte attribute gives 4 + 8 = 12, or 36
  // with a key.
  size_t declared = length + (key ? integritySize : 0);
  if (declared > maxStunLength) return std::nullopt;

  Bytes out = stunHeader(type, uint16_t(declared), txid);
  out.reserve(stunHeaderSize + declared);
  for (const auto& [attrType, value] : attrs) {
    size_t at = out.size();
    out.resize(at + 4 + padded(value.size()), 0);
    put16(out, at, attrType);
    put16(out, at + 2, value.size());
    if (!value.empty()) std::memcpy(out.data() + at + 4, value.data(), value.size());
  }
  if (key) {
    Bytes mac = Crypto::hmacSha1(*key, out);
    // The integrity attribute header (type 0x0008, length 20), followed by the HMAC over
    // everything written before it.
    out.insert(out.end(), {0x00, 0x08, 0x00, 0x14});
    out.insert(out.end(), mac.begin(), mac.end());
  }
  return out;
}

std::optional<Bytes> encodeChannelData(uint16_t channel, const Bytes& data) {
  if (data.size() > maxStunLength) return std::nullopt;
  Bytes out(4 + data.size());
  put16(out, 0, channel);
  put16(out, 2, data.size());
  if (!data.empty()) std::memcpy(out.data() + 4, data.data(), data.size());
  return out;
}

// The long-term credential key: MD5 of "username:realm:credential".
Bytes longTermKey(const std::string& username, const std::string& realm, const std::string& credential) {
  return Crypto::md5(username + ":" + realm + ":" + credential);
}

std::optional<Bytes> encodeXorAddress(const std::string& ip, int64_t port) {
  // Only a well-formed dotted quad: a lax reading would turn "1.2.3.999.4" into 1.2.3.4.
  auto parsed = NetInfo::parseIPv4(ip);
  if (!parsed) return std::nullopt;
  in_addr address = *parsed;
  // Out-of-range ports are clamped first, so 70000 is written as 65535.
  uint16_t p = uint16_t(std::clamp<int64_t>(port, 0, 65535)) ^ 0x2112;
  // s_addr is in network order, so the octets come out in dotted-quad order.
  const auto* octets = reinterpret_cast<const uint8_t*>(&address.s_addr);
  Bytes out{0x00, 0x01, uint8_t(p >> 8), uint8_t(p)};
  for (int i = 0; i < 4; ++i) out.push_back(octets[i] ^ stunCookie[i]);
  return out;
}

std::string xorWithCookie(const uint8_t* fourBytes) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i) text += '.';
    text += std::to_string(fourBytes[i] ^ stunCookie[i]);
  }
  return text;
}

std::optional<std::pair<std::string, uint16_t>> decodeXorAddress(const Bytes& value) {
  // Only the IPv4 family (0x01) with at least the 8 bytes it needs is read.
  if (value.size() < 8 || value[1] != 0x01) return std::nullopt;
  return std::pair{xorWithCookie(value.data() + 4), uint16_t(read16(value.data() + 2) ^ 0x2112)};
}

namespace {

// Calls visit(type, offset of the attribute, value, length) for each whole attribute up to
// min(20 + length, size) until it returns false.
template <class Visit>
void walkAttributes(const uint8_t* message, size_t size, Visit visit) {
  if (size < stunHeaderSize) return;
  // The declared length is trusted only as far as the buffer goes; for example, a declared length
  // of 100 in a 60-byte datagram limits the walk to 60 bytes.
  size_t end = std::min(stunHeaderSize + read16(message + 2), size);
  size_t at = stunHeaderSize;
  while (at + 4 <= end) {
    uint16_t type = read16(message + at), length = read16(message + at + 2);
    // An attribute that overruns ends the walk, and the attributes before it are kept.
    if (at + 4 + length > end) return;
    if (!visit(type, at, message + at + 4, size_t(length))) return;
    at += 4 + padded(length);
  }
}

}  // namespace

StunAttributeMap parseStunAttributes(const uint8_t* message, size_t size) {
  StunAttributeMap map;
  walkAttributes(message, size, [&](uint16_t type, size_t, const uint8_t* value, size_t length) {
    // try_emplace keeps the first value of a repeated attribute type.
    map.try_emplace(type, value, value + length);
    return true;
  });
  return map;
}

bool checkMessageIntegrity(const uint8_t* message, size_t size, const Bytes& key) {
  std::optional<size_t> offset;
  size_t length = 0;
  walkAttributes(message, size, [&](uint16_t type, size_t at, const uint8_t*, size_t valueLength) {
    if (type != StunAttribute::messageIntegrity) return true;
    offset = at;
    length = valueLength;
    return false;
  });
  // Only the first integrity attribute counts, and its value must be exactly 20 bytes long.
  if (!offset || length != 20) return false;
  Bytes covered(message, message + *offset);
  // The HMAC covers the message as if it ended right after the integrity attribute: an attribute
  // at offset 28 gives a length of 28 - 20 + 24 = 32.
  put16(covered, 2, *offset - stunHeaderSize + integritySize);
  Bytes mac = Crypto::hmacSha1(key, covered);
  return Crypto::constantTimeEqual(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()),
                                   std::string_view(reinterpret_cast<const char*>(message + *offset + 4), 20));
}

std::optional<TurnDatagram> sortTurnDatagram(const uint8_t* data, size_t size) {
  if (size < 4) return std::nullopt;
  TurnDatagram d;
  // First two bits 01 mark ChannelData; a STUN message starts with 00.
  if ((data[0] & 0xC0) == 0x40) {
    size_t length = read16(data + 2);
    // Padding after the channel data is not required; only the declared bytes are copied.
    if (size < 4 + length) return std::nullopt;
    d.kind = TurnDatagram::Kind::channelData;
    d.channel = read16(data);
    d.data.assign(data + 4, data + 4 + length);
    return d;
  }
  if (size < stunHeaderSize || std::memcmp(data + 4, stunCookie, 4) != 0) return std::nullopt;
  d.type = read16(data);
  if (d.type == StunType::dataIndication) {
    d.kind = TurnDatagram::Kind::dataIndication;
  } else if ((d.type & 0x0110) == 0x0100) {
    d.kind = TurnDatagram::Kind::success;
  } else if ((d.type & 0x0110) == 0x0110) {
    d.kind = TurnDatagram::Kind::error;
  } else {
    return std::nullopt;
  }
  d.transactionId.assign(data + 8, data + 20);
  d.attributes = parseStunAttributes(data, size);
  if (d.kind == TurnDatagram::Kind::error) {
    auto it = d.attributes.find(StunAttribute::errorCode);
    // Class times 100 plus number: bytes 4 and 1 give 401.
    if (it != d.attributes.end() && it->second.size() >= 4) d.errorCode = (it->second[2] & 7) * 100 + it->second[3];
  }
  return d;
}

namespace STUN {

Bytes bindingRequest(const Bytes& transactionId) { return stunHeader(StunType::bindingRequest, 0, transactionId); }

std::optional<StunMapping> parseResponse(const uint8_t* data, size_t size, const Bytes& transactionId) {
  // The message type is not checked here; a matching transaction id is enough to go on.
  if (size < stunHeaderSize || transactionId.size() != 12) return std::nullopt;
  if (std::memcmp(data + 8, transactionId.data(), 12) != 0) return std::nullopt;
  size_t at = stunHeaderSize;
  while (size - at >= 4) {
    uint16_t type = read16(data + at), length = read16(data + at + 2);
    if (length > size - at - 4) return std::nullopt;
    const uint8_t* value = data + at + 4;
    bool mapped = type == StunAttribute::xorMappedAddress || type == StunAttribute::mappedAddress;
    // The first mapped-address attribute of the IPv4 family decides, whichever of the two types
    // comes first; other families are skipped.
    if (mapped && length >= 8 && value[1] == 0x01) {
      uint16_t port = read16(value + 2);
      if (type == StunAttribute::xorMappedAddress) return StunMapping{xorWithCookie(value + 4), uint16_t(port ^ 0x2112)};
      return StunMapping{std::to_string(value[4]) + "." + std::to_string(value[5]) + "." + std::to_string(value[6]) +
                             "." + std::to_string(value[7]),
                         port};
    }
    // Padding may run past the end: then fewer than 4 bytes are left and the walk ends.
    at = std::min(size, at + 4 + padded(length));
  }
  // Reached when no usable mapped address appears before fewer than 4 bytes remain.
  return std::nullopt;
}

}  // namespace STUN

}  // namespace LH
