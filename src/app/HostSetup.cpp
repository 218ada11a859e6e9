#include "app/HostSetup.h"

#include "app/ConnectionHistory.h"
#include "app/SessionAdapters.h"
#include "base/Crypto.h"
#include "base/Settings.h"
#include "platform/HostName.h"
#include "platform/InputSink.h"
#include "platform/linux/avahi/AvahiBonjour.h"
#include "platform/linux/x11/X11Capture.h"
#include "reachability/Grant.h"
#include "session/Identity.h"
#include "session/QuicListener.h"

namespace LH {

std::string connectCode() {
  if (auto stored = Settings::shared().string("connectCode")) return *stored;
  std::string code;
  for (uint8_t b : Crypto::randomBytes(6)) code += char('0' + b % 10);
  Settings::shared().set("connectCode", code);
  return code;
}

HostSetup makeHost(const std::string& code, std::shared_ptr<Pasteboard> pasteboard) {
  HostSetup setup;
  setup.bonjour = std::make_shared<AvahiBonjour>();
  auto sink = InputSink::system();

  HostServer::Ports ports;
  ports.loadIdentity = []() -> std::optional<TlsIdentity> {
    auto identity = loadOrCreateIdentity();
    if (!identity) return std::nullopt;
    return TlsIdentity{identity->certificate, identity->key};
  };
  ports.makeListener = [](SerialQueue& queue) { return std::make_unique<QuicListener>(queue); };
  ports.advertise = [bonjour = setup.bonjour](uint16_t port) {
    if (bonjour) bonjour->publish(hostDisplayName(), port);
  };
  ports.streamer = std::make_shared<StreamerAdapter>(ScreenStreamer::create(std::make_shared<X11Capture>()));
  ports.input = std::make_shared<InputAdapter>(std::make_shared<InputInjector>(sink), sink);
  ports.display = std::make_shared<DisplayAdapter>();
  ports.pasteboard = std::move(pasteboard);
  ports.hostName = [] { return hostDisplayName(); };
  ports.route = [](const std::optional<PeerAddress>& peer) -> std::string {
    if (!peer) return ConnectionHistory::routeLabel(std::string_view("?"));
    return ConnectionHistory::routeLabel(peer->ip) + ConnectionHistory::addressSuffix(peer->ip);
  };
  ports.record = [](const std::string& kind, const std::string& device, const std::string& route) {
    if (auto k = ConnectionHistory::kind(kind)) ConnectionHistory::shared().record(*k, device, route);
  };
  ports.grant = [](const std::string& token) { return grant(token); };
  setup.server = HostServer::make(code, std::move(ports));
  return setup;
}

}  // namespace LH
