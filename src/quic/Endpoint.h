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
  // The peer a relay's loopback flow stands for, when the connection came through the relay
  // (remote() is then the flow's own address, where sends go).
  virtual std::optional<Address> relayedPeer() const { return std::nullopt; }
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
    // When a client's address is checked with a Retry before its handshake begins: only while
    // first packets pour in (the default), for every new connection, or never.
    enum class Validation { underLoad, always, never };
    Validation validation = Validation::underLoad;
  };

  // What the endpoint holds and has done for clients not yet handed over: for tests and
  // benchmarks.
  struct Admission {
    size_t waiting = 0;           // connections not yet handed over
    size_t queuedFirst = 0;       // first packets not yet begun
    size_t queuedFirstBytes = 0;  // their bytes
    uint64_t retries = 0;         // Retry packets sent
    uint64_t refusedWaiting = 0;  // waiting connections closed to make room
  };

  // Construct and destroy it on any thread, but destroy it before its queue stops.
  Endpoint(SerialQueue& queue, Options options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Set the callbacks before listen(). A connection arrives once its client has opened its
  // stream and sent on it. Until then it waits, and waiting is bounded: a source (an IPv4
  // address, an IPv6 /64) holds at most `maxWaitingPerSource` places, its own oldest making room;
  // beyond `maxWaiting` the oldest of the source holding the most goes, sparing places whose
  // handshake finished less than `helloGrace` ago; none waits longer than `streamWait`. New
  // handshakes begin a few at a time, sources taking turns. While first packets pour in (or one
  // source sends more than its share) a Retry checks each client's address before anything is
  // kept for it, so forged and replayed sources cost one small answer.
  void setOnConnection(std::function<void(std::shared_ptr<Connection>)> handler);
  // Once, on the queue, when the socket fails while listening (reading stops there for good).
  void setOnFailed(std::function<void(const std::string& error)> handler);
  // Datagrams that look like STUN go here instead of to QUIC; without a waiter they are dropped.
  void setStunWaiter(std::function<void(const Address& from, const Bytes& datagram)> waiter);
  // Set before listen(): for a datagram source that is one of the relay's loopback flows, the
  // real peer it stands for. Every per-source share counts that peer instead of the flow. Called
  // on the queue for each first packet: must be cheap.
  void setRelayedPeer(std::function<std::optional<Address>(const Address& from)> lookup);

  // Binds and starts; the error's description when the socket or TLS setup fails.
  // Callable from any thread (runs on the queue).
  std::optional<std::string> listen(uint16_t port);
  uint16_t port() const;

  // Sends one datagram from the listener's own socket (STUN requests, hole punches).
  void sendDatagram(const Address& to, const Bytes& bytes);

  // Live connections (handshaking, open or closing): for tests and diagnostics.
  size_t connectionCount() const;
  Admission admission() const;

  // Waiting places are sized by what they cost: a connection with its TLS session, handshake
  // done, holds about `waitingPlaceBytes` (measured by QuicChurnBench).
  static constexpr size_t waitingBudgetBytes = 128u << 20;
  static constexpr size_t waitingPlaceBytes = 96u << 10;
  static constexpr size_t maxWaiting = waitingBudgetBytes / waitingPlaceBytes;
  static constexpr size_t maxWaitingPerSource = 8;
  // A client sends its first stream data soon after its handshake: this long its place is spared.
  static constexpr std::chrono::milliseconds helloGrace{2000};
  // A first packet never needs more than a path's MTU; larger ones are not kept.
  static constexpr size_t maxFirstDatagram = 1500;

  class Impl;

 private:
  SerialQueue& queue_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace LH::Quic
