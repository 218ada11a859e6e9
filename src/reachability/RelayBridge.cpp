/*
 * Adapts HostRelay to RelayPort by reposting its completion callbacks to the main thread. When
 * given a ListenerSocket, it installs the relay's loopback-to-peer lookup there.
 */
#include "reachability/RelayBridge.h"

#include "reachability/HostRelay.h"
#include "reachability/ListenerSocket.h"

namespace LH {
namespace {

class RelayBridge : public RelayPort {
 public:
  RelayBridge(uint16_t port, const std::shared_ptr<ListenerSocket>& socket) : relay_(HostRelay::make(port)) {
    if (!socket) return;
    // A weak capture means the socket's lookup neither keeps the relay alive nor reaches it once
    // it is gone, and it then answers nothing.
    socket->setRelayedPeers([weak = std::weak_ptr<HostRelay>(relay_)](const Quic::Address& from) -> std::optional<Quic::Address> {
      if (auto relay = weak.lock()) return relay->relayedPeer(from);
      return std::nullopt;
    });
  }
  std::optional<Candidate> relayCandidate() override { return relay_->relayCandidate(); }
  bool needsRenewal() override { return relay_->needsRenewal(); }
  void start(const TurnCredentials& creds, std::function<bool()> wanted,
             std::function<void(std::optional<Candidate>)> done) override {
    relay_->start(
        creds,
        [done = std::move(done)](std::optional<Candidate> candidate) {
          // done is reposted to the main thread with its own copy of the candidate.
          MainThread::shared().post([done, candidate] { done(candidate); });
        },
        std::move(wanted));
  }
  void permit(const std::vector<std::string>& ips, std::function<void()> done) override {
    relay_->permit(ips, [done = std::move(done)] { MainThread::shared().post(done); });
  }

 private:
  std::shared_ptr<HostRelay> relay_;
};

}  // namespace

std::shared_ptr<RelayPort> makeRelayBridge(uint16_t listenPort, std::shared_ptr<ListenerSocket> socket) {
  return std::make_shared<RelayBridge>(listenPort, socket);
}

}  // namespace LH
