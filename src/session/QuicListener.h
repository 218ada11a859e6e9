#pragma once
#include <memory>

#include "quic/Endpoint.h"
#include "session/Transport.h"

namespace LH {

// The session server's listener on the QUIC endpoint: one UDP port, one connection per client.
class QuicListener : public Listener {
 public:
  explicit QuicListener(SerialQueue& queue) : queue_(queue) {}
  std::optional<std::string> listen(uint16_t port, const TlsIdentity& identity) override;
  uint16_t port() const override { return endpoint_ ? endpoint_->port() : 0; }
  // For the reachability side: STUN replies and datagrams from the listener's own port.
  Quic::Endpoint* endpoint() { return endpoint_.get(); }

 private:
  SerialQueue& queue_;
  std::unique_ptr<Quic::Endpoint> endpoint_;
};

}  // namespace LH
