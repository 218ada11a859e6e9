#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "reachability/RelayContext.h"
#include "reachability/TurnClient.h"

namespace LH {

// Bridges the TURN relay to the host's own QUIC listener: each remote peer gets one loopback UDP
// flow to 127.0.0.1 at the listening port, so the listener sees every relayed peer as a loopback
// address with a source port of its own; the listener's replies go back through the current TURN
// client. Made once per run; everything runs on its context ("host-relay").
class HostRelay : public std::enable_shared_from_this<HostRelay> {
 public:
  static constexpr double startTimeout = 4;
  static constexpr double renewalAge = 43200;  // a client older than 12 hours is replaced
  static constexpr double sweepInterval = 30;
  static constexpr double idleLimit = 120;
  // Each flow holds a socket; peers beyond this push out the least recently used one.
  static constexpr size_t maxFlows = 256;

  static std::shared_ptr<HostRelay> make(uint16_t listenPort,
                                         std::shared_ptr<RelayContext> context = RelayContext::shared());
  // Closes the current client and the flows (the program never ends it before exit).
  ~HostRelay();

  // Each read by a synchronous call onto the context (inline when already there).
  // The current client's relayed address while it is alive.
  std::optional<Candidate> relayCandidate();
  // No client, a client that is no longer alive, or one older than 12 hours.
  bool needsRenewal();
  // The current client, to permit a connecting client's addresses.
  std::shared_ptr<TurnClient> turn();
  size_t flowCount();

  // From any thread: makes and starts a new TURN client. done runs once on the context with its
  // relayed address when it started within 4 s (it is then the current client and the previous
  // one is closed), else with nothing (the new one is closed and the previous one stays). A
  // `wanted` that says no at that moment counts as a failure too.
  void start(TurnCredentials creds, std::function<void(std::optional<Candidate>)> done = {},
             std::function<bool()> wanted = {});

  RelayContext& context() { return *context_; }

 private:
  struct Flow {
    std::unique_ptr<UdpFlow> conn;
    std::string ip;
    uint16_t port = 0;
    uint64_t id = 0;
    double used = 0;
    uint64_t touched = 0;  // order of last use, for choosing the least recently used
  };

  HostRelay(uint16_t listenPort, std::shared_ptr<RelayContext> context);

  void forward(const std::string& ip, uint16_t port, Bytes data);
  void reply(const std::string& key, uint64_t id, Bytes data);
  void dropFlow(const std::string& key, uint64_t id);
  void evictLeastRecentlyUsed();
  void setTurn(std::shared_ptr<TurnClient> client);
  void startSweeper();
  void armSweeper();
  void sweep();

  const std::shared_ptr<RelayContext> context_;
  const uint16_t listenPort_;
  std::shared_ptr<TurnClient> turn_;
  double created_ = -std::numeric_limits<double>::infinity();
  std::unordered_map<std::string, Flow> locals_;
  TimerRef sweeper_;
  uint64_t nextFlowId_ = 0;
  uint64_t touches_ = 0;
};

}  // namespace LH
