#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Bytes.h"
#include "base/Crypto.h"
#include "quic/Datagram.h"

namespace LH {
class SerialQueue;
}

namespace LH::Quic {

// One client's bidirectional stream (the first it opens) on its QUIC connection. Every method
// and every callback runs on the endpoint's queue.
class Connection {
 public:
  using Completion = std::function<void()>;
  virtual ~Connection() = default;

  virtual const Address& remote() const = 0;
  // Received bytes, in chunks of at most 65,536; flow-control credit is given back once the
  // callback returns, so a slow reader slows the peer down.
  virtual void setOnData(std::function<void(const uint8_t* data, size_t size)> handler) = 0;
  // Fires once, from its own task: no error when the peer finished its stream or after cancel(),
  // else what went wrong (reset, connection closed by the peer, idle time-out, ...).
  virtual void setOnClosed(std::function<void(std::optional<std::string> error)> handler) = 0;
  // Queues bytes on the stream. The completion runs once they are written into packets, or when
  // the stream or connection ends before that; never inline.
  virtual void send(Bytes bytes, Completion completion = {}) = 0;
  // Graceful end: the queued bytes go out, then FIN; after their acknowledgement (or a bounded
  // wait) the connection closes with no error. No more data is delivered.
  virtual void cancel() = 0;
};

// The QUIC server on one dual-stack UDP socket ([::] with IPV6_V6ONLY off), driven by the queue
// it is given: the socket, every connection, their timers and callbacks live there.
class Endpoint {
 public:
  struct Options {
    Bytes certificateDer;
    Crypto::P256Key key;
    bool gso = true;  // UDP_SEGMENT when the kernel has it
    // A connection whose client has not opened its stream and sent on it this long after its
    // first packet is closed.
    std::chrono::milliseconds streamWait{5000};
  };

  // Construct and destroy it on any thread, but destroy it before its queue stops.
  Endpoint(SerialQueue& queue, Options options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Set the callbacks before listen(). A connection arrives once its client has opened its
  // stream and sent on it. Until then it waits, and waiting is bounded: a source (an IPv4
  // address, an IPv6 /64) holds at most `maxWaitingPerSource` places, its own oldest making room;
  // beyond `maxWaiting` the oldest of the source holding the most goes; none waits longer than
  // `streamWait`. New handshakes begin a few at a time, sources taking turns.
  void setOnConnection(std::function<void(std::shared_ptr<Connection>)> handler);
  // Once, on the queue, when the socket fails while listening (reading stops there for good).
  void setOnFailed(std::function<void(const std::string& error)> handler);
  // Datagrams that look like STUN go here instead of to QUIC; without a waiter they are dropped.
  void setStunWaiter(std::function<void(const Address& from, const Bytes& datagram)> waiter);

  // Binds and starts; the error's description when the socket or TLS setup fails.
  // Callable from any thread (runs on the queue).
  std::optional<std::string> listen(uint16_t port);
  uint16_t port() const;

  // Sends one datagram from the listener's own socket (STUN requests, hole punches).
  void sendDatagram(const Address& to, const Bytes& bytes);

  // Live connections (handshaking, open or closing): for tests and diagnostics.
  size_t connectionCount() const;

  // The same bounds as the session server's unauthenticated connections.
  static constexpr size_t maxWaiting = 64;
  static constexpr size_t maxWaitingPerSource = 8;

  class Impl;

 private:
  SerialQueue& queue_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace LH::Quic
