/*
 * Turns a peer's remote address, given as a sockaddr or as host text, into a Peer and labels it.
 * Both paths send IPv6 addresses through fromV6, which unmaps IPv4-mapped ones, so a mapped
 * address is classified exactly like plain IPv4. route checks for a relayed peer before any
 * address, and for no peer at all it labels "?", which parses as neither IPv4 nor IPv6 and so
 * becomes a name labelled "不明".
 */
#include "app/PeerRoute.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace LH::PeerRoute {
namespace {

// A remote address reduced to what the labels need.
struct Peer {
  // none covers a null or non-IP sockaddr and empty text; name covers text that is neither numeric
  // IPv4 nor IPv6.
  enum Type { none, v4, v6, name } type = none;
  uint32_t ipv4 = 0;  // host order
  in6_addr ipv6{};
  std::string text;  // dotted IPv4, or IPv6 without its zone
};

Peer fromV6(const in6_addr& a) {
  Peer p;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    p.type = Peer::v4;
    uint32_t v;
    std::memcpy(&v, a.s6_addr + 12, 4);
    // The last four bytes of a mapped address hold the IPv4 address in network order; it is kept
    // in host order so the prefix shifts in labelFor work.
    p.ipv4 = ntohl(v);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
    p.text = buf;
    return p;
  }
  p.type = Peer::v6;
  p.ipv6 = a;
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  p.text = buf;
  return p;
}

Peer peerOf(const sockaddr* sa) {
  Peer p;
  if (!sa) return p;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    p.type = Peer::v4;
    p.ipv4 = ntohl(in->sin_addr.s_addr);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    p.text = buf;
    return p;
  }
  if (sa->sa_family == AF_INET6) return fromV6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  return p;
}

Peer peerOf(std::string_view host) {
  Peer p;
  if (host.empty()) return p;
  std::string text(host);
  // Brackets are stripped, so "[::1]" parses as "::1"; the size check leaves "[]" untouched.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    p.type = Peer::v4;
    p.ipv4 = ntohl(a4.s_addr);
    p.text = text;
    return p;
  }
  in6_addr a6{};
  // The zone is cut before parsing, e.g. "fe80::1%eth0" becomes "fe80::1", so the text that fromV6
  // stores has no zone.
  std::string bare = text.substr(0, text.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), &a6) == 1) return fromV6(a6);
  // A name keeps empty text, which is why suffixFor gives nothing for it.
  p.type = Peer::name;
  return p;
}

std::string labelFor(const Peer& p) {
  switch (p.type) {
    case Peer::v4: {
      uint32_t a = p.ipv4;
      bool loopback = (a >> 24) == 127;
      bool linkLocal = (a >> 16) == 0xA9FE;
      bool priv = (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8;
      return loopback || linkLocal || priv ? "同じ Wi-Fi" : "外から";
    }
    case Peer::v6: {
      // fe80::/10: the first byte is 0xFE and the top two bits of the second are 10.
      bool linkLocal = p.ipv6.s6_addr[0] == 0xFE && (p.ipv6.s6_addr[1] & 0xC0) == 0x80;
      // Unique-local is judged on the printed text, where inet_ntop writes lowercase hex and an fc
      // or fd at the start counts.
      bool uniqueLocal = p.text.rfind("fd", 0) == 0 || p.text.rfind("fc", 0) == 0;
      bool loopback = IN6_IS_ADDR_LOOPBACK(&p.ipv6);
      return loopback || linkLocal || uniqueLocal ? "同じ Wi-Fi" : "外から（IPv6）";
    }
    default:
      return "不明";
  }
}

std::string suffixFor(const Peer& p) {
  if (p.type == Peer::v4 || p.type == Peer::v6) return "・" + p.text;
  return "";
}

}  // namespace

std::string label(const sockaddr* address) { return labelFor(peerOf(address)); }
std::string label(std::string_view host) { return labelFor(peerOf(host)); }
std::string suffix(const sockaddr* address) { return suffixFor(peerOf(address)); }
std::string suffix(std::string_view host) { return suffixFor(peerOf(host)); }

std::string route(const std::optional<PeerAddress>& peer) {
  // With no peer, "?" becomes a name and so "不明".
  if (!peer) return label(std::string_view("?"));
  if (peer->relayed) return "中継サーバー";
  return label(peer->ip) + suffix(peer->ip);
}

}  // namespace LH::PeerRoute
