#pragma once
#include <cstdint>
#include <string>

namespace LH {

// Advertises the host on the local network as a "_lumenhaven._udp" service. Works in the
// background: a missing or restarting service daemon never blocks or fails the caller.
class Bonjour {
 public:
  virtual ~Bonjour() = default;
  // Starts advertising (or changes what is advertised). When another host already uses the
  // name, the advertisement continues under an alternative one ("Name #2").
  virtual void publish(const std::string& name, uint16_t port) = 0;
  // Withdraws the advertisement.
  virtual void stop() = 0;
};

}  // namespace LH
