#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"
#include "reachability/OnceFlag.h"
#include "reachability/RelayContext.h"
#include "reachability/StunCodec.h"
#include "records/Records.h"

namespace LH {

// One relay allocation on one TURN server (RFC 5766 over UDP, IPv4 only) for one set of
// credentials: allocate, keep permissions, channels and the allocation alive, and pass
// datagrams to and from peers. All work runs on the context it is given; it logs nothing.
class TurnClient : public std::enable_shared_from_this<TurnClient> {
 public:
  using DataHandler = std::function<void(const std::string& ip, uint16_t port, Bytes data)>;

  static constexpr uint32_t lifetime = 600;
  static constexpr uint16_t firstChannel = 0x4000;
  static constexpr uint16_t lastChannel = 0x7FFE;
  static constexpr size_t maxPermitted = 8;
  static constexpr double maintenanceInterval = 60;
  static constexpr double allocationRenewal = 280;   // Refresh after more than this
  static constexpr double permissionRenewal = 230;   // CreatePermission after more than this...
  // ...while a datagram passed (or a permit named the address) less than a server permission's
  // lifetime ago; older entries are let go.
  static constexpr double permissionLifetime = 300;
  static constexpr double channelRenewal = 280;      // ChannelBind again after more than this
  static constexpr double closeDelay = 0.3;          // the final Refresh leaves before the socket goes
  static constexpr double permitWait = 8;            // a permit returns by then whatever happens
  static constexpr size_t maxRequestSize = 1200;     // one datagram on any path, never fragmented

  static std::shared_ptr<TurnClient> make(TurnCredentials creds, std::shared_ptr<RelayContext> context);
  ~TurnClient();

  // Before start: every datagram from a peer, on the context.
  void setOnData(DataHandler handler) { onData_ = std::move(handler); }

  // Called once. done runs once on the context: true when the allocation succeeded (then alive,
  // relayed and mapped are set and the relayed address is a usable unicast one), false on failure,
  // at close, or when `timeout` seconds passed first. The time-out stops nothing: the owner closes
  // a client that answered false.
  void start(double timeout, std::function<void(bool ok)> done);
  // Installs permissions for the IPv4 texts among `ips` (no duplicates, at most 8); done runs once
  // on the context when the one CreatePermission has an outcome, whatever it is, when the client
  // is closed or let go, or after permitWait at the latest; at once (inline) when no usable
  // address was given.
  void permit(std::vector<std::string> ips, std::function<void()> done = {});
  // Hands the datagram to the context; dropped while there is no allocation.
  void send(Bytes data, std::string ip, uint16_t port);
  // Releases the allocation (LIFETIME 0) when alive and drops the socket shortly after; every
  // request still pending ends with false. Later calls do nothing more.
  void close();

  // Whether an Allocate's XOR-RELAYED-ADDRESS is one a peer can send to: a port, and an IPv4
  // unicast address (not "this network", multicast, reserved or broadcast).
  static bool usableRelayed(const std::string& ip, uint16_t port);

  // Read on the context.
  bool alive() const { return alive_; }
  const std::optional<Candidate>& relayed() const { return relayed_; }  // kind "relay"
  const std::optional<Candidate>& mapped() const { return mapped_; }    // kind "stun"
  bool closed() const { return closed_; }

 private:
  struct Pending {
    uint16_t method = 0;
    StunAttributes attrs;
    int tries = 0;
    bool authRetried = false;
    std::function<void(bool ok, const StunAttributeMap& attributes)> done;
  };
  struct Permit {
    double refreshed = 0, used = 0;
    double seen = -1;  // last datagram to or from the address; -1 for none yet
  };
  struct Peer {
    std::string ip;
    uint16_t port = 0;
  };

  // The caller of start, resumed once by the first outcome. The callback is let go as soon as it
  // has run, so what it holds (often this client) is not kept alive by the socket's handlers.
  struct StartWait {
    OnceFlag once;
    std::function<void(bool)> done;
    void finish(bool ok) {
      if (!once.claim()) return;
      auto callback = std::move(done);
      done = nullptr;
      if (callback) callback(ok);
    }
  };

  TurnClient(TurnCredentials creds, std::shared_ptr<RelayContext> context);

  using Done = std::function<void(bool, const StunAttributeMap&)>;

  void connect(std::shared_ptr<StartWait> wait, double timeout);
  void allocated(bool ok, const StunAttributeMap& attributes, const std::shared_ptr<StartWait>& wait);
  void request(uint16_t method, StunAttributes attrs, Done done);
  // Ends the requests still pending with false; with keepAllocate an Allocate stays, so that a
  // success arriving before the socket goes is still given back.
  void failPending(bool keepAllocate);
  void transmit(const Bytes& txid);
  void retransmit(const Bytes& txid);
  void handleIncoming(Bytes datagram);
  void handleResponse(const TurnDatagram& response, const Bytes& raw);
  void deliver(const std::string& ip, uint16_t port, Bytes data);
  void connectionLost();
  void createPermission(const std::vector<std::string>& ips, std::function<void(bool)> done);
  size_t addressesPerRequest() const;
  void touch(const std::string& ip);
  void sendNow(const Bytes& data, const std::string& ip, uint16_t port);
  void bindChannel(const std::string& ip, uint16_t port);
  void startTimer();
  void maintain();
  void closeNow();

  const std::shared_ptr<RelayContext> context_;
  const TurnCredentials creds_;
  std::unique_ptr<UdpFlow> conn_;
  std::string realm_, nonce_;
  Bytes key_;
  bool closed_ = false;
  std::map<Bytes, Pending> pending_;
  std::optional<Candidate> relayed_, mapped_;
  bool alive_ = false;
  std::map<std::string, Permit> permits_;
  std::map<std::string, uint16_t> channels_;
  std::map<uint16_t, Peer> channelPeers_;
  std::map<uint16_t, double> channelReady_;
  uint32_t nextChannel_ = firstChannel;
  double lastAllocRefresh_ = 0;
  TimerRef timer_;
  std::weak_ptr<StartWait> startWait_;
  DataHandler onData_;
};

}  // namespace LH
