#pragma once
#include <cstdint>
#include <memory>

#include "reachability/RemoteAccess.h"

namespace LH {

class ListenerSocket;

// The controller's relay on the real HostRelay: its completions come back on the main thread.
// Each permit is one connect request's set of addresses. With a socket, the listeners attached
// to it learn which real peer each of the relay's loopback flows stands for.
std::shared_ptr<RelayPort> makeRelayBridge(uint16_t listenPort, std::shared_ptr<ListenerSocket> socket = nullptr);

}  // namespace LH
