/*
 * Forwards each RemoteAccessPort call to a RemoteAccess. It turns that object's single change
 * callback into a list of observers, each removable by the token it was given. The destructor
 * clears the callback, so the access never calls back into a destroyed adapter.
 */
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/RemoteAccessPort.h"
#include "reachability/RemoteAccess.h"

namespace LH {

// The model's and the views' way to remote access, on the controller.
class RemoteAccessAdapter : public RemoteAccessPort {
 public:
  explicit RemoteAccessAdapter(std::shared_ptr<RemoteAccess> access) : access_(std::move(access)) {
    access_->setOnChange([this] {
      // The list is copied before the calls, so an observer that registers or unregisters during
      // the loop cannot invalidate the iteration.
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
    // An absent invite gives nothing; otherwise its code and expiry are copied into the port's own
    // Invite type.
    if (!access_->invite()) return std::nullopt;
    return Invite{access_->invite()->code, access_->invite()->expires};
  }
  std::optional<std::string> inviteError() const override { return access_->inviteError(); }
  void createInvite() override { access_->createInvite(); }
  void setServer(const std::string& url) override { access_->setServer(url); }
  void restart() override { access_->restart(); }
  size_t observe(std::function<void()> observer) override {
    // The token is incremented first, so tokens start at 1 and 0 is never issued.
    observers_.emplace_back(++lastToken_, std::move(observer));
    return lastToken_;
  }
  void unobserve(size_t token) override {
    // An unknown token removes nothing.
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
  }
  const std::shared_ptr<RemoteAccess>& access() const { return access_; }

 private:
  std::shared_ptr<RemoteAccess> access_;
  std::vector<std::pair<size_t, std::function<void()>>> observers_;
  size_t lastToken_ = 0;
};

}  // namespace LH
