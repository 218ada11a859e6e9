/*
 * Builds the host's session server by filling HostServer::Ports with lambdas and adapters over the
 * Linux backends (Avahi, X11 capture, system input, QUIC), then passes them with the code to
 * HostServer::make. The Bonjour advertiser and a stats reader over the screen streamer are
 * returned beside the server in HostSetup. Once the server exists, two process-wide hooks are set:
 * the curtain's lock reader and the pairing revocation callback. sharedListenerSocket is a
 * function-local static, so the listeners and the remote-access controller all work over one
 * socket.
 */
#include "app/HostSetup.h"

#include "app/ConnectionHistory.h"
#include "app/PeerRoute.h"
#include "app/SessionAdapters.h"
#include "app/SystemRemoteAccess.h"
#include "platform/HostName.h"
#include "platform/InputSink.h"
#include "platform/linux/avahi/AvahiBonjour.h"
#include "platform/linux/x11/X11Capture.h"
#include "reachability/Grant.h"
#include "reachability/RelayBridge.h"
#include "reachability/ListenerSocket.h"
#include "session/Identity.h"
#include "session/LockMonitor.h"
#include "session/Pairings.h"
#include "session/QuicListener.h"
#include "streaming/CurtainKeeper.h"

namespace LH {

HostSetup makeHost(const std::string& code, std::shared_ptr<Pasteboard> pasteboard) {
  HostSetup setup;
  setup.bonjour = std::make_shared<AvahiBonjour>();
  auto sink = InputSink::system();

  HostServer::Ports ports;
  // When loadOrCreateIdentity yields nothing, the server is handed no TLS identity rather than an
  // empty one.
  ports.loadIdentity = []() -> std::optional<TlsIdentity> {
    auto identity = loadOrCreateIdentity();
    if (!identity) return std::nullopt;
    return TlsIdentity{identity->certificate, identity->key};
  };
  ports.makeListener = [](SerialQueue& queue) {
    auto listener = std::make_unique<QuicListener>(queue);
    // Each listener the server makes is attached to the one shared socket before it is returned.
    sharedListenerSocket()->attach(*listener);
    return listener;
  };
  // The advertiser is captured by shared pointer, so it lives as long as the server keeps this
  // lambda; a null one skips publishing.
  ports.advertise = [bonjour = setup.bonjour](uint16_t port) {
    if (bonjour) bonjour->publish(hostDisplayName(), port);
  };
  auto streamer = ScreenStreamer::create(std::make_shared<X11Capture>());
  // The lambda holds the streamer's shared pointer, keeping the streamer alive while setup.stats
  // exists.
  setup.stats = [streamer] { return streamer->stats(); };
  ports.streamer = std::make_shared<StreamerAdapter>(streamer);
  ports.input = std::make_shared<InputAdapter>(std::make_shared<InputInjector>(sink), sink);
  ports.display = std::make_shared<DisplayAdapter>();
  ports.pasteboard = std::move(pasteboard);
  ports.hostName = [] { return hostDisplayName(); };
  ports.route = [](const std::optional<PeerAddress>& peer) { return PeerRoute::route(peer); };
  ports.record = [](const std::string& kind, const std::string& device, const std::string& route) {
    // A kind that ConnectionHistory::kind does not recognise is dropped without a record.
    if (auto k = ConnectionHistory::kind(kind)) ConnectionHistory::shared().record(*k, device, route);
  };
  ports.grant = [](const std::string& token) { return grant(token); };
  setup.server = HostServer::make(code, std::move(ports));

  // Only a weak pointer goes into the process-wide Pairings hook, so the hook never keeps the
  // server alive; after the server is destroyed, revocations are ignored.
  std::weak_ptr<HostServer> weak = setup.server;
  CurtainKeeper::setLockReader([] { return LockMonitor::shared().screenIsLocked(); });
  Pairings::setOnRevoked([weak](const std::vector<std::string>& hashes) {
    if (auto server = weak.lock()) server->revoked(hashes);
  });
  return setup;
}

std::shared_ptr<ListenerSocket> sharedListenerSocket() {
  // Made once on the first call, with thread-safe static initialisation; every later call returns
  // the same socket.
  static auto socket = ListenerSocket::make();
  return socket;
}

std::shared_ptr<RemoteAccessAdapter> makeRemoteAccess() {
  // The relay bridge factory asks for the shared socket again, getting the same one the controller
  // was given.
  return std::make_shared<RemoteAccessAdapter>(makeSystemRemoteAccess(
      sharedListenerSocket(), [](uint16_t port) { return makeRelayBridge(port, sharedListenerSocket()); }));
}

}  // namespace LH
