#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/Bytes.h"
#include "quic/Datagram.h"

namespace LH {

class ListenerPort;

// The session listener's UDP socket as reachability uses it: STUN requests and punches leave
// from the listening port itself (a second socket on the port would steal its IPv4 traffic),
// and STUN replies that reach the port are handed to the query waiting for their sender; the
// relay tells the listener which real peer each of its loopback flows stands for. Thread-safe.
class ListenerSocket : public std::enable_shared_from_this<ListenerSocket> {
 public:
  using Waiter = std::function<void(const Bytes& datagram)>;

  static std::shared_ptr<ListenerSocket> make() { return std::shared_ptr<ListenerSocket>(new ListenerSocket); }

  // Wires the listener to this socket; before the listener listens.
  void attach(ListenerPort& listener);

  // The listening port, 0 while there is no listener.
  uint16_t port() const;
  // Sends one datagram from the listening port; false when there is no listener.
  bool send(const Quic::Address& to, const Bytes& bytes) const;

  // STUN replies from `from` go to the waiter (called on the listener's queue: hand the work
  // on) until it is removed. When several wait on one sender, a reply goes to those whose
  // transaction id it carries, else to all of them.
  uint64_t addWaiter(const Quic::Address& from, const Bytes& transactionId, Waiter waiter);
  void removeWaiter(uint64_t id);

  // The relay's answer to "which peer does this loopback source stand for" (see
  // ListenerPort::relayedPeer); set when the relay is made, asked by every attached listener.
  using RelayedPeers = std::function<std::optional<Quic::Address>(const Quic::Address& from)>;
  void setRelayedPeers(RelayedPeers lookup);
  std::optional<Quic::Address> relayedPeer(const Quic::Address& from) const;

  // From the listener: itself once listening, nullptr before its socket goes away; and every
  // STUN-looking datagram it receives.
  void setListening(ListenerPort* listening);
  void deliver(const Quic::Address& from, const Bytes& datagram);

 private:
  ListenerSocket() = default;
  struct Entry {
    uint64_t id;
    Quic::Address from;
    Bytes transactionId;
    Waiter waiter;
  };
  mutable std::mutex lock_;
  ListenerPort* listening_ = nullptr;
  std::vector<Entry> waiters_;
  uint64_t nextId_ = 1;
  mutable std::mutex relayLock_;  // apart from lock_: asked for every new connection
  std::shared_ptr<const RelayedPeers> relayedPeers_;
};

}  // namespace LH
