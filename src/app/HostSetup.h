#pragma once
#include <memory>

#include "platform/Bonjour.h"
#include "session/HostServer.h"

namespace LH {

// The session server wired to the real backends: QUIC listener, X11 capture and input, the
// curtain, the clipboard (when given), pairings, history and the grant.
struct HostSetup {
  std::shared_ptr<HostServer> server;
  std::shared_ptr<Bonjour> bonjour;
};

// The connection code of this run: the "connectCode" setting, made once (six random digits).
std::string connectCode();

HostSetup makeHost(const std::string& code, std::shared_ptr<Pasteboard> pasteboard);

}  // namespace LH
