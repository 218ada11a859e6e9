#pragma once
#include <cstdint>
#include <string>

namespace LH {

// Reachability from outside the local network as the model reaches it (main thread).
class RemoteAccessPort {
 public:
  virtual ~RemoteAccessPort() = default;
  // The listener's certificate fingerprint, handed over before start.
  virtual void setFingerprint(const std::string& fingerprint) = 0;
  // Once the listener is up on `port`: (re)starts registering with the rendezvous server.
  virtual void start(uint16_t port) = 0;
};

// Until remote access exists: the host is reachable on the local network only.
class NoRemoteAccess : public RemoteAccessPort {
 public:
  void setFingerprint(const std::string&) override {}
  void start(uint16_t) override {}
};

}  // namespace LH
