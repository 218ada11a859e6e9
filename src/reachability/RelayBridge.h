#pragma once
#include <cstdint>
#include <memory>

#include "reachability/RemoteAccess.h"

namespace LH {

// The controller's relay on the real HostRelay: its completions come back on the main thread.
std::shared_ptr<RelayPort> makeRelayBridge(uint16_t listenPort);

}  // namespace LH
