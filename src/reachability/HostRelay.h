#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/Datagram.h"
#include "reachability/RelayContext.h"
#include "reachability/TurnClient.h"

namespace LH {

// Bridges the TURN relay to the host's own QUIC listener: each remote peer gets one loopback UDP
// flow to 127.0.0.1 at the listening port, so the listener sees every relayed peer as a loopback
// address with a source port of its own; the listener's replies go back through the current TURN
// client, and the listener asks relayedPeer which real peer a loopback source stands for. Made
// once per run; everything else runs on its context ("host-relay").
class HostRelay : public std::enable_shared_from_this<HostRelay> {
 public:
  static constexpr double startTimeout = 4;
  static constexpr double renewalAge = 43200;  // a client older than 12 hours is replaced
  static constexpr double sweepInterval = 30;
  static constexpr double idleLimit = 120;
  // Each flow holds a socket. A flow that carried a datagram within idleLimit is not pushed out
  // by a newcomer: one beyond a limit is refused until some flow has been idle that long, save
  // for a connect request's peer making room in a larger request's share (see below).
  static constexpr size_t maxFlows = 256;
  static constexpr size_t maxFlowsPerAddress = 32;  // so one address cannot take the whole table
  // The addresses one connect request names share this many flows, so one request naming eight
  // addresses cannot take the table either. A peer of a request whose set holds fewer flows than
  // the largest set by two or more pushes out that set's least recently used flow when the table
  // is full: the newest request always finds room, and a set at its share takes no more. An
  // address named by several requests counts towards whichever of their sets holds the fewest,
  // so a later request naming someone else's address cannot take that peer's share.
  static constexpr size_t maxFlowsPerRequest = 32;
  static constexpr size_t rememberedRequests = 64;  // the sets of older requests are forgotten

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

  // From any thread, cheap: the real peer behind one of the loopback flows, by the source the
  // listener sees (127.0.0.1 and the flow socket's port); nothing for any other source.
  std::optional<Quic::Address> relayedPeer(const Quic::Address& from) const;

  // One connect request's addresses: counted as one set for the flow limits from now on (a later
  // request naming an address takes it over) and permitted on the current client, if any. done
  // runs once on the context, as for TurnClient::permit.
  void permit(std::vector<std::string> ips, std::function<void()> done = {});

  // From any thread: makes and starts a new TURN client. done runs once on the context with its
  // relayed address when it started within 4 s (it is then the current client and the previous
  // one is closed), else with nothing (the new one is closed and the previous one stays). A start
  // that finishes after a later start already succeeded is closed too, with nothing: the newest
  // allocation stays current. A `wanted` that says no at that moment counts as a failure too.
  void start(TurnCredentials creds, std::function<void(std::optional<Candidate>)> done = {},
             std::function<bool()> wanted = {});

  RelayContext& context() { return *context_; }

 private:
  struct Flow {
    std::unique_ptr<UdpFlow> conn;
    std::string ip;
    uint16_t port = 0;
    uint16_t localPort = 0;
    std::string set;  // the request's set, or the address alone when no request named it
    bool requested = false;
    uint64_t id = 0;
    double used = 0;
  };
  using Flows = std::unordered_map<std::string, Flow>;

  HostRelay(uint16_t listenPort, std::shared_ptr<RelayContext> context);

  void forward(const std::string& ip, uint16_t port, Bytes data);
  void reply(const std::string& key, uint64_t id, Bytes data);
  void dropFlow(const std::string& key, uint64_t id);
  Flows::iterator eraseFlow(Flows::iterator it);
  // Whether a new flow for this address and set fits, after letting idle flows go, or a flow of
  // the largest set for a requested peer, if that makes room.
  bool roomFor(const std::string& ip, const std::string& set, bool requested);
  bool pushOutFor(const std::string& set);
  void noteRequest(const std::vector<std::string>& ips);
  void removeIdle(double now);
  // False when a later start's client is already current.
  bool setTurn(std::shared_ptr<TurnClient> client, uint64_t startNumber);
  void startSweeper();
  void armSweeper();
  void sweep();

  const std::shared_ptr<RelayContext> context_;
  const uint16_t listenPort_;
  std::shared_ptr<TurnClient> turn_;
  double created_ = -std::numeric_limits<double>::infinity();
  Flows locals_;
  std::unordered_map<std::string, size_t> flowsPerAddress_;
  std::unordered_map<std::string, size_t> flowsPerSet_;
  std::unordered_map<std::string, std::vector<uint64_t>> requestsOf_;  // address -> remembered requests naming it
  std::map<uint64_t, std::vector<std::string>> requests_;  // remembered requests' addresses
  uint64_t lastRequest_ = 0;
  mutable std::mutex peersLock_;  // guards peersByPort_ alone: read from the listener's queue
  std::unordered_map<uint16_t, Quic::Address> peersByPort_;
  double noneIdleBefore_ = 0;  // no flow can be idle past idleLimit before this time
  TimerRef sweeper_;
  uint64_t nextFlowId_ = 0;
  std::atomic<uint64_t> starts_{0};
  uint64_t currentStart_ = 0;
};

}  // namespace LH
