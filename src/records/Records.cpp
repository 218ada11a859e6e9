/*
 * Converts Candidate and PairingGrant to and from JSON, with strict type checks on reading. It
 * also holds small helpers built on Crypto and Encoding: random tokens, SHA-256 hex and XOR.
 */
#include "records/Records.h"

#include "base/Crypto.h"
#include "base/Encoding.h"

namespace LH {

Json Candidate::toJson() const { return Json{{"kind", kind}, {"ip", ip}, {"port", port}}; }

std::optional<Candidate> Candidate::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto kind = json.find("kind"), ip = json.find("ip"), port = json.find("port");
  if (kind == json.end() || ip == json.end() || port == json.end()) return std::nullopt;
  if (!kind->is_string() || !ip->is_string() || !port->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX, such as 2^63, would wrap when read as int64_t, so it is
  // refused. Any value within int64 passes; no port range is checked here.
  if (port->is_number_unsigned() && port->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return Candidate{kind->get<std::string>(), ip->get<std::string>(), port->get<int64_t>()};
}

Json PairingGrant::toJson() const {
  Json j{{"hostId", hostId}, {"token", token}, {"lookupKey", lookupKey}};
  if (rendezvousURL) j["rendezvousURL"] = *rendezvousURL;
  return j;
}

std::optional<PairingGrant> PairingGrant::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  PairingGrant g;
  // All three strings are required. A missing or non-string key refuses the whole grant.
  for (auto [key, field] : {std::pair{"hostId", &g.hostId}, {"token", &g.token}, {"lookupKey", &g.lookupKey}}) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  // A null rendezvousURL counts as absent, like a missing one; any other non-string value refuses
  // the grant.
  if (auto it = json.find("rendezvousURL"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    g.rendezvousURL = it->get<std::string>();
  }
  return g;
}

std::string randomToken(size_t bytes) { return base64url(Crypto::randomBytes(bytes)); }

std::string sha256Hex(std::string_view text) { return hex(Crypto::sha256(text)); }
std::string sha256Hex(const Bytes& bytes) { return hex(Crypto::sha256(bytes)); }

Bytes xorBytes(const Bytes& a, const Bytes& b) {
  Bytes out(std::min(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

}  // namespace LH
