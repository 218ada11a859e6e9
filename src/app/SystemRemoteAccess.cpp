/*
 * Builds the remote access controller with each port on a real backend. The STUN server list and
 * the SSDP target come from settings when present, else the built-in ones. Results of the
 * rendezvous client, STUN and the credential lookup come back on other threads and are posted to
 * the main thread before done runs; punches go straight out over the listener's socket, delayed
 * ones through a shared serial queue. Invite redemption reaches the controller through a weak
 * pointer.
 */
#include "app/SystemRemoteAccess.h"

#include "base/Settings.h"
#include "platform/linux/NetlinkNetworkWatch.h"
#include "reachability/ListenerSocket.h"
#include "reachability/NetInfo.h"
#include "reachability/Punch.h"
#include "reachability/STUN.h"
#include "session/Pairings.h"

namespace LH {

std::shared_ptr<RemoteAccess> makeSystemRemoteAccess(std::shared_ptr<ListenerSocket> socket,
                                                     std::function<std::shared_ptr<RelayPort>(uint16_t)> makeRelay) {
  // One queue for every controller made, alive for the whole process.
  static SerialQueue later("punch-again");
  // Tests only: loopback stand-ins for the public STUN servers and the SSDP group.
  std::vector<STUN::Server> stunServers = STUN::builtInServers();
  // A list in settings replaces the built-in servers entirely; malformed entries are skipped, so a
  // list with no valid entry leaves no STUN servers.
  if (auto list = Settings::shared().array(stunServersSetting)) {
    stunServers.clear();
    for (auto& item : *list)
      if (item.is_object() && item.value("host", Json()).is_string() && item.value("port", Json()).is_number_integer())
        stunServers.push_back({item["host"].get<std::string>(), item["port"].get<uint16_t>()});
  }
  UPnP::Options upnpOptions;
  if (auto ssdp = Settings::shared().object(ssdpSetting)) {
    // host and port each override separately, only when of the right type.
    if (ssdp->value("host", Json()).is_string()) upnpOptions.ssdpHost = (*ssdp)["host"].get<std::string>();
    if (ssdp->value("port", Json()).is_number_integer()) upnpOptions.ssdpPort = (*ssdp)["port"].get<uint16_t>();
  }
  auto upnp = std::make_shared<UPnP>(upnpOptions);
  RemoteAccess::Ports p;
  p.main = &MainThread::shared();
  p.clock = &Clock::system();
  p.post = [](const std::string& url, const Json& body, std::function<void(RemoteAccess::Reply)> done) {
    return Rendezvous::detail::start(url, body, [done = std::move(done)](std::variant<Json, Rendezvous::Failure> r) mutable {
      MainThread::shared().post([done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    });
  };
  p.localCandidates = [](uint16_t port) { return NetInfo::localCandidates(port); };
  // The port argument goes unused: discovery runs on the listener's socket, so the mapping found
  // is that socket's.
  p.stun = [socket, stunServers](uint16_t, double timeout, std::function<void(std::optional<StunMapping>)> done) {
    STUN::discover(
        socket, timeout,
        [done = std::move(done)](std::optional<StunMapping> mapping) mutable {
          MainThread::shared().post([done = std::move(done), mapping] { done(mapping); });
        },
        stunServers);
  };
  p.openPort = [upnp](uint16_t port, std::string ip, std::function<void(std::optional<UPnP::Mapping>)> done) {
    upnp->openPort(port, std::move(ip), std::move(done));
  };
  p.forgetControl = [upnp] { upnp->forgetControl(); };
  p.punch = [socket](uint16_t, std::vector<Candidate> targets, int64_t spread) { Punch::punch(socket, targets, spread); };
  p.punchLater = [socket](double delay, uint16_t, std::vector<Candidate> targets, int64_t spread) {
    // The delay in seconds is converted to Duration; the task keeps its own copy of the targets.
    later.after(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(delay)),
                [socket, targets, spread] { Punch::punch(socket, targets, spread); });
  };
  p.makeRelay = std::move(makeRelay);
  p.network = std::make_shared<NetlinkNetworkWatch>();
  Rendezvous::watchNetwork(p.network);
  p.credentials = [](std::function<void(std::string, std::string)> done) {
    // The stored id and secret are read off the main thread, then handed back on it.
    runDetached([done = std::move(done)] {
      std::string hostId = Pairings::storedRandom("hostId"), hostSecret = Pairings::storedRandom("hostSecret");
      MainThread::shared().post([done, hostId, hostSecret] { done(hostId, hostSecret); });
    });
  };
  auto access = RemoteAccess::make(std::move(p));
  std::weak_ptr<RemoteAccess> weak = access;
  // Weak, so the hook set in Pairings keeps no controller alive; a redemption after its end does
  // nothing.
  Pairings::setOnInviteRedeemed([weak] {
    MainThread::shared().post([weak] {
      if (auto self = weak.lock()) self->inviteRedeemed();
    });
  });
  return access;
}

}  // namespace LH
