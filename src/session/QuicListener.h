#pragma once
#include <functional>
#include <memory>

#include "quic/Endpoint.h"
#include "session/ListenerPort.h"
#include "session/Transport.h"

namespace LH {

// The session server's listener on the QUIC endpoint: one UDP port, one connection per client;
// its socket shared with reachability.
class QuicListener : public Listener, public ListenerPort {
 public:
  explicit QuicListener(SerialQueue& queue) : queue_(queue) {}
  ~QuicListener() override;
  std::optional<std::string> listen(uint16_t port, const TlsIdentity& identity) override;
  uint16_t port() const override { return endpoint_ ? endpoint_->port() : 0; }
  void sendDatagram(const Quic::Address& to, const Bytes& bytes) override { endpoint_->sendDatagram(to, bytes); }

 private:
  SerialQueue& queue_;
  std::unique_ptr<Quic::Endpoint> endpoint_;
};

}  // namespace LH
