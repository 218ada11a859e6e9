#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace LH {

// Reachability from outside the local network as the model and the views reach it (main thread).
class RemoteAccessPort {
 public:
  // A remote registration code and when it expires (seconds since 1970).
  struct Invite {
    std::string code;
    double expires = 0;
    bool operator==(const Invite&) const = default;
  };

  virtual ~RemoteAccessPort() = default;
  // The listener's certificate fingerprint, handed over before start.
  virtual void setFingerprint(const std::string& fingerprint) = 0;
  // Once the listener is up on `port`: (re)starts registering with the rendezvous server.
  virtual void start(uint16_t port) = 0;

  // What the views show: one line of state, the labels of the ways in (usable while any), the
  // last registration or poll error, the pending registration code and its creation's error.
  virtual std::string status() const = 0;
  virtual std::vector<std::string> routes() const = 0;
  virtual std::optional<std::string> lastError() const = 0;
  virtual std::optional<Invite> invite() const = 0;
  virtual std::optional<std::string> inviteError() const = 0;
  // What the views ask: a new registration code (its outcome arrives as invite or inviteError),
  // a new rendezvous server (trimmed and stored, then a restart), and a restart.
  virtual void createInvite() = 0;
  virtual void setServer(const std::string& url) = 0;
  virtual void restart() = 0;

  // `observer` runs on the main thread after every change of a value the views read; the token
  // takes it back.
  virtual size_t observe(std::function<void()> observer) = 0;
  virtual void unobserve(size_t token) = 0;
};

// Until remote access exists: the host is reachable on the local network only, and the views
// see the controller as it stands before its first registration.
class NoRemoteAccess : public RemoteAccessPort {
 public:
  void setFingerprint(const std::string&) override {}
  void start(uint16_t) override {}
  std::string status() const override { return "待ち合わせサーバーが未設定です"; }
  std::vector<std::string> routes() const override { return {}; }
  std::optional<std::string> lastError() const override { return std::nullopt; }
  std::optional<Invite> invite() const override { return std::nullopt; }
  std::optional<std::string> inviteError() const override { return std::nullopt; }
  void createInvite() override {}
  void setServer(const std::string&) override {}
  void restart() override {}
  size_t observe(std::function<void()>) override { return 0; }
  void unobserve(size_t) override {}
};

}  // namespace LH
