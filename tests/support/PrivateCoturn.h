#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace LHTest {

// coturn as a STUN and TURN server on 127.0.0.1 only, with one long-term user, its database and
// log in a private folder; relays on loopback towards loopback peers. Stopped with the object.
class PrivateCoturn {
 public:
  // Why it cannot run here, or nothing when it can.
  static std::optional<std::string> unavailable();

  PrivateCoturn(std::string user = "lhuser", std::string secret = "lh-secret", std::string realm = "lumenhaven.test");
  ~PrivateCoturn();
  // More of coturn's own flags (e.g. "--stale-nonce=2", "--user-quota=1"), given to each start.
  std::vector<std::string> extraFlags;
  // Starts on a free port and waits until a Binding Request is answered; false when it never was.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void stop();

  uint16_t port() const { return port_; }
  int pid() const { return server_ ? server_->pid() : -1; }
  const std::string& user() const { return user_; }
  const std::string& secret() const { return secret_; }
  const std::string& realm() const { return realm_; }
  std::string log() const;

 private:
  bool answers(std::chrono::milliseconds timeout) const;

  std::string user_, secret_, realm_;
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace LHTest
