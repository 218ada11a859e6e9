#pragma once
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "session/Transport.h"

namespace LH::PeerRoute {

// How a peer reached the listener, from its remote address (IPv4-mapped IPv6 unmapped first):
// "同じ Wi-Fi" for loopback, private and link-local addresses, else "外から" or "外から（IPv6）";
// "不明" for anything else. The address alone never says "relay": a relayed peer has its own.
std::string label(const sockaddr* address);
std::string label(std::string_view host);  // numeric text (an IPv6 zone allowed) or a name
// "・" and the address, shown after the label; nothing for the relay or a name.
std::string suffix(const sockaddr* address);
std::string suffix(std::string_view host);

// What the log and the history name a session's route: "中継サーバー" (no address) for a peer
// the relay brought, else the label and suffix of its address; "不明" without one.
std::string route(const std::optional<PeerAddress>& peer);

}  // namespace LH::PeerRoute
