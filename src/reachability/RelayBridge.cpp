#include "reachability/RelayBridge.h"

#include "reachability/HostRelay.h"

namespace LH {
namespace {

class RelayBridge : public RelayPort {
 public:
  explicit RelayBridge(uint16_t port) : relay_(HostRelay::make(port)) {}
  std::optional<Candidate> relayCandidate() override { return relay_->relayCandidate(); }
  bool needsRenewal() override { return relay_->needsRenewal(); }
  void start(const TurnCredentials& creds, std::function<bool()> wanted,
             std::function<void(std::optional<Candidate>)> done) override {
    relay_->start(
        creds,
        [done = std::move(done)](std::optional<Candidate> candidate) {
          MainThread::shared().post([done, candidate] { done(candidate); });
        },
        std::move(wanted));
  }
  void permit(const std::vector<std::string>& ips, std::function<void()> done) override {
    auto turn = relay_->turn();
    if (!turn) return MainThread::shared().post(std::move(done));
    turn->permit(ips, [done = std::move(done)] { MainThread::shared().post(done); });
  }

 private:
  std::shared_ptr<HostRelay> relay_;
};

}  // namespace

std::shared_ptr<RelayPort> makeRelayBridge(uint16_t listenPort) { return std::make_shared<RelayBridge>(listenPort); }

}  // namespace LH
