#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/Records.h"

// The addresses of this machine's own interfaces at which a client may reach the listening
// port directly: private IPv4 ("lan") and global IPv6 ("v6").
namespace LH::NetInfo {

inline constexpr size_t maxCandidates = 8;

// In interface-list order, up interfaces only, without loopback, tunnels, peer-to-peer links,
// virtual links and bridges other than the LAN's own (br0 may hold the LAN address); an address
// listed twice counts once; at most 8.
std::vector<Candidate> localCandidates(uint16_t port);

// Whether the pieces between dots that read as decimal integers (a sign allowed; empty and
// unreadable pieces dropped) are exactly four, in 10/8, 172.16/12 or 192.168/16. As lax as that
// reads: "10..0.0.1" is private.
bool isPrivateIPv4(const std::string& text);

// A numeric IPv4 address in the strict dotted-quad form ("1.2.3.999.4" and "01.2.3.4" are not);
// nothing for text with a NUL.
std::optional<in_addr> parseIPv4(std::string_view text);

// Whether an interface of this name is left out.
bool skippedInterface(const std::string& name);

// The first IPv4 address of a host name or numeric IPv4 text; nothing for an empty name, one
// with a NUL, or one that does not resolve. Blocks while the resolver works.
std::optional<in_addr> resolveIPv4(const std::string& host);

}  // namespace LH::NetInfo
