#pragma once
#include <functional>
#include <memory>

#include "quic/Endpoint.h"
#include "session/Transport.h"

namespace LH {

// The session server's listener on the QUIC endpoint: one UDP port, one connection per client.
class QuicListener : public Listener {
 public:
  explicit QuicListener(SerialQueue& queue) : queue_(queue) {}
  ~QuicListener() override;
  std::optional<std::string> listen(uint16_t port, const TlsIdentity& identity) override;
  uint16_t port() const override { return endpoint_ ? endpoint_->port() : 0; }
  // For the reachability side: STUN replies and datagrams from the listener's own port.
  Quic::Endpoint* endpoint() { return endpoint_.get(); }
  // Set before listen(): STUN-looking datagrams that reach the port (on the server queue), and
  // the endpoint once it listens (nullptr before it goes away).
  std::function<void(const Quic::Address& from, const Bytes& datagram)> onStun;
  std::function<void(Quic::Endpoint* endpoint)> onEndpoint;

 private:
  SerialQueue& queue_;
  std::unique_ptr<Quic::Endpoint> endpoint_;
};

}  // namespace LH
