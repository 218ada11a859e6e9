#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Bytes.h"
#include "base/Crypto.h"

namespace LH {

class SerialQueue;

// A peer's address: IP text (IPv4-mapped IPv6 already unmapped) and UDP port.
struct PeerAddress {
  std::string ip;
  uint16_t port = 0;
  bool relayed = false;
  bool operator==(const PeerAddress&) const = default;
  bool isIPv6() const { return ip.find(':') != std::string::npos; }
};

// One client's message stream as the session server sees it. Everything happens on the
// server queue: the callbacks are called there and the methods are called from there.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::optional<PeerAddress> remote() const = 0;
  // Queues bytes; the completion runs once they have been handed to the network (or the
  // connection ended first). Never called synchronously from send().
  virtual void send(Bytes bytes, std::function<void()> completion) = 0;
  // Ends the connection gracefully after what is queued; idempotent. No callback follows.
  virtual void cancel() = 0;

  // Set by the server once it has decided to end this connection: no further frame of it is handled.
  bool closing = false;

  // Received bytes, at most 65,536 at a time.
  std::function<void(const uint8_t* data, size_t size)> onData;
  // The peer finished its stream (no error) or the connection failed (the description). Once.
  std::function<void(std::optional<std::string> error)> onEnded;
};

// The certificate and key the listener presents.
struct TlsIdentity {
  Bytes certificateDer;
  Crypto::P256Key key;
};

// The listening side. Delivers each new client connection on the server queue.
class Listener {
 public:
  virtual ~Listener() = default;
  // Binds and starts; an error description when the platform refuses.
  virtual std::optional<std::string> listen(uint16_t port, const TlsIdentity& identity) = 0;
  virtual uint16_t port() const = 0;

  std::function<void(std::shared_ptr<Connection>)> onConnection;
  std::function<void(const std::string& error)> onFailed;
};

}  // namespace LH
