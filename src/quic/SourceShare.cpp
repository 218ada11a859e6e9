/*
 * Turns peer addresses into source keys and picks which held place to free when sources exceed
 * their shares. Keys are raw address bytes behind a one-character tag.
 */
#include "quic/SourceShare.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace LH::Quic {

std::string sourceOf(const sockaddr_in6& address) {
  const uint8_t* bytes = address.sin6_addr.s6_addr;
  // Bytes 12 to 15 of ::ffff:a.b.c.d are the IPv4 address; the "4" and "6" tags keep 4-byte and
  // 8-byte keys apart.
  if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) return std::string("4") + std::string(reinterpret_cast<const char*>(bytes + 12), 4);
  return std::string("6") + std::string(reinterpret_cast<const char*>(bytes), 8);
}

std::string sourceOf(const std::string& ip) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    // Building ::ffff:a.b.c.d gives the same key as that peer's mapped socket address.
    a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
    return sourceOf(a);
  }
  if (inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) == 1) return sourceOf(a);
  return "?" + ip;
}

std::optional<size_t> placeToFree(const std::vector<std::string>& holders, size_t perSource, size_t total) {
  struct Held {
    size_t count = 0;
    size_t oldest = 0;
  };
  std::unordered_map<std::string_view, Held> by;
  for (size_t i = 0; i < holders.size(); ++i) {
    auto [it, fresh] = by.try_emplace(holders[i]);
    if (fresh) it->second.oldest = i;
    ++it->second.count;
  }
  std::optional<size_t> heaviestOldest;
  size_t heaviest = 0;
  for (const auto& [source, held] : by) {
    // Any source over its share wins at once, whichever the map reaches first, before the total is
    // looked at; e.g. holders a,b,a,a with perSource 2 return 0.
    if (held.count > perSource) return held.oldest;
    // Ties go to the source whose oldest place is older.
    if (held.count > heaviest || (held.count == heaviest && held.oldest < *heaviestOldest)) {
      heaviest = held.count;
      heaviestOldest = held.oldest;
    }
  }
  if (holders.size() > total) return heaviestOldest;
  return std::nullopt;
}

}  // namespace LH::Quic
