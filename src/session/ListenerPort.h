#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "base/Bytes.h"
#include "quic/Datagram.h"

namespace LH {

// The listener's UDP socket as reachability shares it: STUN requests and punches leave from the
// listening port itself, and the STUN-looking datagrams that reach the port are handed over.
class ListenerPort {
 public:
  virtual ~ListenerPort() = default;
  // The listening port, 0 while there is none.
  virtual uint16_t port() const = 0;
  // Sends one datagram from the listening port; only while listening (see onListening).
  virtual void sendDatagram(const Quic::Address& to, const Bytes& bytes) = 0;

  // Set before listening: STUN-looking datagrams that reach the port (on the server queue), and
  // the listener once it listens (nullptr before its socket goes away).
  std::function<void(const Quic::Address& from, const Bytes& datagram)> onStun;
  std::function<void(ListenerPort* listening)> onListening;
  // Set before listening: for a datagram source that is one of the relay's loopback flows, the
  // real peer address it stands for; called on the server queue for new connections.
  std::function<std::optional<Quic::Address>(const Quic::Address& from)> relayedPeer;
};

}  // namespace LH
