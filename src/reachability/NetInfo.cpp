/*
 * Lists this machine's directly reachable addresses by walking getifaddrs and filtering interfaces
 * by flags and name prefix, and addresses by family and range. It also offers IPv4 text parsers
 * and a blocking resolver. isPrivateIPv4 relies on readInteger, which accepts only whole decimal
 * pieces with at most one sign.
 */
#include "reachability/NetInfo.h"

#include <arpa/inet.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <optional>
#include <unordered_set>

namespace LH::NetInfo {
namespace {

std::optional<int64_t> readInteger(std::string_view piece) {
  // One optional sign, then digits only.
  if (!piece.empty() && piece[0] == '+') {
    piece.remove_prefix(1);
    if (piece.empty() || piece[0] == '-') return std::nullopt;
  }
  // A second '+' ("++5") or nothing after the sign is refused.
  if (piece.empty() || piece[0] == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be consumed, so "12a" is refused, as is a value beyond int64_t.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

bool skippedInterface(const std::string& name) {
  // Tunnels, peer-to-peer links and bridges; on Linux also tun/tap, WireGuard, veth pairs and
  // container or virtual-machine bridges.
  static const char* const prefixes[] = {"utun", "ipsec", "awdl", "llw", "bridge", "tun",
                                         "tap",  "wg",    "veth", "docker", "br-", "virbr"};
  for (const char* p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

bool isPrivateIPv4(const std::string& text) {
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    std::string_view piece(text.data() + start, dot - start);
    if (!piece.empty())
      if (auto n = readInteger(piece)) numbers.push_back(*n);
    start = dot + 1;
  }
  if (numbers.size() != 4) return false;
  return numbers[0] == 10 || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) ||
         (numbers[0] == 192 && numbers[1] == 168);
}

std::vector<Candidate> localCandidates(uint16_t port) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<Candidate> out;
  std::unordered_set<std::string> seen;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    if (!entry->ifa_addr) continue;
    if (entry->ifa_name && skippedInterface(entry->ifa_name)) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[1025];
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string ip(host);
    // A zone suffix such as "%eth0" is cut before the range check and the duplicate test.
    if (auto zone = ip.find('%'); zone != std::string::npos) ip.resize(zone);
    std::string kind;
    if (family == AF_INET6) {
      // Only text starting with 2 or 3 (global unicast, 2000::/3) is kept, so fe80:: and fd00::
      // addresses fall out.
      if (ip.empty() || (ip[0] != '2' && ip[0] != '3')) continue;
      kind = "v6";
    } else {
      if (!isPrivateIPv4(ip)) continue;
      kind = "lan";
    }
    // An address on two interfaces is listed once, at its first interface.
    if (!seen.insert(ip).second) continue;
    out.push_back(Candidate{kind, ip, port});
  }
  freeifaddrs(list);
  // The cap applies after filtering, so the first survivors in interface order are kept.
  if (out.size() > maxCandidates) out.resize(maxCandidates);
  return out;
}

std::optional<in_addr> parseIPv4(std::string_view text) {
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char copy[16] = {};
  text.copy(copy, text.size());
  in_addr a{};
  if (inet_pton(AF_INET, copy, &a) != 1) return std::nullopt;
  return a;
}

std::optional<in_addr> resolveIPv4(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
  std::optional<in_addr> found;
  // The family is checked again, and the first IPv4 entry wins.
  for (addrinfo* a = list; a && !found; a = a->ai_next)
    if (a->ai_family == AF_INET) found = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
  freeaddrinfo(list);
  return found;
}

}  // namespace LH::NetInfo
