#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace LHTest {

// avahi-daemon in a network namespace of its own (no mDNS leaves the machine, parallel runs
// cannot see each other), registered on the given private system bus.
class PrivateAvahi {
 public:
  // Why it cannot run here, or nothing when it can.
  static std::optional<std::string> unavailable();

  PrivateAvahi(std::string busAddress, const std::string& hostName);
  // Waits until the daemon reports it is running.
  bool waitRunning(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The resolved lines of avahi-browse, e.g. "=;lo;IPv4;NAME;_lumenhaven._udp;local;HOST;127.0.0.1;PORT;".
  std::string browse() const;
  std::string log() const { return readFile(dir_ / "avahi.log"); }
  void stop() { daemon_.reset(); }

 private:
  std::string address_;
  TempDir dir_;
  std::unique_ptr<Process> daemon_;
};

}  // namespace LHTest
