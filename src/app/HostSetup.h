#pragma once
#include <functional>
#include <memory>

#include "app/RemoteAccessAdapter.h"
#include "platform/Bonjour.h"
#include "reachability/RemoteAccess.h"
#include "session/HostServer.h"
#include "streaming/ScreenStreamer.h"

namespace LH {

class ListenerSocket;

// The session server wired to its surroundings, with what the model reads of it.
struct HostSetup {
  std::shared_ptr<HostServer> server;
  std::shared_ptr<Bonjour> bonjour;
  // The streamer's counters, copied whole under its lock.
  std::function<ScreenStreamer::Stats()> stats;
};

// The server on the real backends: QUIC listener, X11 capture and input, the curtain, the
// clipboard (when given), pairings, history and the grant. Also points the curtain's lock
// reading at the lock monitor and ends the session of a device whose pairing is removed.
HostSetup makeHost(const std::string& code, std::shared_ptr<Pasteboard> pasteboard);

// The listening socket that STUN and punches use; every listener made by makeHost is attached to it.
std::shared_ptr<ListenerSocket> sharedListenerSocket();

// The adapter on the system controller (see SystemRemoteAccess.h), over the shared listener socket
// and the relay bridge.
std::shared_ptr<RemoteAccessAdapter> makeRemoteAccess();

}  // namespace LH
