#pragma once
#include <functional>
#include <memory>

#include "reachability/RemoteAccess.h"

namespace LH {

class ListenerSocket;

// The controller on the real backends: the rendezvous session, STUN and punches over the
// listener's socket, the router, the kernel's notifications for network changes.
std::shared_ptr<RemoteAccess> makeSystemRemoteAccess(std::shared_ptr<ListenerSocket> socket,
                                                     std::function<std::shared_ptr<RelayPort>(uint16_t)> makeRelay);

}  // namespace LH
