#pragma once
#include <functional>
#include <memory>

#include "app/RemoteAccessPort.h"
#include "platform/Bonjour.h"
#include "reachability/RemoteAccess.h"
#include "session/HostServer.h"
#include "streaming/ScreenStreamer.h"

namespace LH {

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

// The model's and the views' way to remote access, on the controller.
class RemoteAccessAdapter : public RemoteAccessPort {
 public:
  explicit RemoteAccessAdapter(std::shared_ptr<RemoteAccess> access) : access_(std::move(access)) {
    access_->setOnChange([this] {
      auto observers = observers_;
      for (auto& [token, observer] : observers) observer();
    });
  }
  ~RemoteAccessAdapter() override { access_->setOnChange(nullptr); }
  void setFingerprint(const std::string& fingerprint) override { access_->setFingerprint(fingerprint); }
  void start(uint16_t port) override { access_->start(port); }
  std::string status() const override { return access_->status(); }
  std::vector<std::string> routes() const override { return access_->routes(); }
  std::optional<std::string> lastError() const override { return access_->lastError(); }
  std::optional<Invite> invite() const override {
    if (!access_->invite()) return std::nullopt;
    return Invite{access_->invite()->code, access_->invite()->expires};
  }
  std::optional<std::string> inviteError() const override { return access_->inviteError(); }
  void createInvite() override { access_->createInvite(); }
  void setServer(const std::string& url) override { access_->setServer(url); }
  void restart() override { access_->restart(); }
  size_t observe(std::function<void()> observer) override {
    observers_.emplace_back(++lastToken_, std::move(observer));
    return lastToken_;
  }
  void unobserve(size_t token) override {
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
  }
  const std::shared_ptr<RemoteAccess>& access() const { return access_; }

 private:
  std::shared_ptr<RemoteAccess> access_;
  std::vector<std::pair<size_t, std::function<void()>>> observers_;
  size_t lastToken_ = 0;
};
std::shared_ptr<RemoteAccessAdapter> makeRemoteAccess();

}  // namespace LH
