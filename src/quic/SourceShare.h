#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace LH::Quic {

// Who a peer counts as when places are shared out: an IPv4 address (also when mapped), or the
// /64 an IPv6 address lies in, since one machine on IPv6 usually holds a whole /64.
std::string sourceOf(const sockaddr_in6& address);
// The same from an address's text; the text itself when it is no IP address.
std::string sourceOf(const std::string& ip);

// Places held, oldest first, each by its source: which one to free so that no source holds more
// than `perSource` and all together no more than `total`. The oldest of a source over its share
// goes first; past the total, the oldest of the source holding the most. Nothing when within both.
std::optional<size_t> placeToFree(const std::vector<std::string>& holders, size_t perSource, size_t total);

}  // namespace LH::Quic
