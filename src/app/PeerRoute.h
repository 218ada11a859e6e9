#pragma once
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace LH::PeerRoute {

// How a peer reached the listener, from its remote address (IPv4-mapped IPv6 unmapped first):
// "中継サーバー" for loopback (the relay), "同じ Wi-Fi" for private and link-local addresses,
// else "外から" or "外から（IPv6）"; "不明" for anything else.
std::string label(const sockaddr* address);
std::string label(std::string_view host);  // numeric text (an IPv6 zone allowed) or a name
// "・" and the address, shown after the label; nothing for the relay or a name.
std::string suffix(const sockaddr* address);
std::string suffix(std::string_view host);

}  // namespace LH::PeerRoute
