/*
 * Wraps each QUIC connection that an endpoint accepts in a Connection and hands it to
 * onConnection, while the listener owns the endpoint and reports through onListening when one
 * starts (this) or ends (nullptr). Each wrapper forwards data and close events until it is
 * cancelled.
 */
#include "session/QuicListener.h"

namespace LH {
namespace {

class QuicConnection : public Connection {
 public:
  explicit QuicConnection(std::shared_ptr<Quic::Connection> inner) : inner_(std::move(inner)) {
    // A relayed client counts as the peer the relay stands in for; sends still go to the flow.
    if (auto peer = inner_->relayedPeer()) remote_ = PeerAddress{peer->ip, peer->port, true};
    else remote_ = PeerAddress{inner_->remote().ip, inner_->remote().port};
  }
  // Must be called with the shared_ptr that owns this object, right after making it. The callbacks
  // capture a weak pointer because inner_ stores them: a strong capture would make a cycle that
  // keeps the connection alive.
  void attach(const std::shared_ptr<QuicConnection>& self) {
    std::weak_ptr<QuicConnection> weak = self;
    inner_->setOnData([weak](const uint8_t* data, size_t size) {
      auto c = weak.lock();
      if (c && !c->cancelled_ && c->onData) c->onData(data, size);
    });
    inner_->setOnClosed([weak](std::optional<std::string> error) {
      auto c = weak.lock();
      // After our own cancel the server has already let go of it.
      if (c && !c->cancelled_ && c->onEnded) c->onEnded(std::move(error));
    });
  }
  std::optional<PeerAddress> remote() const override { return remote_; }
  void send(Bytes bytes, std::function<void()> completion) override {
    inner_->send(std::move(bytes), std::move(completion));
  }
  void cancel() override {
    if (cancelled_) return;
    // Set before the inner cancel, so data and close callbacks that arrive later reach neither
    // onData nor onEnded.
    cancelled_ = true;
    inner_->cancel();
  }

 private:
  std::shared_ptr<Quic::Connection> inner_;
  PeerAddress remote_;
  bool cancelled_ = false;
};

}  // namespace

QuicListener::~QuicListener() {
  if (endpoint_ && onListening) onListening(nullptr);
}

std::optional<std::string> QuicListener::listen(uint16_t port, const TlsIdentity& identity) {
  // Listening again first reports the old endpoint as gone, then replaces it.
  if (endpoint_ && onListening) onListening(nullptr);
  endpoint_ = std::make_unique<Quic::Endpoint>(queue_, Quic::Endpoint::Options{identity.certificateDer, identity.key});
  if (onStun) endpoint_->setStunWaiter(onStun);
  if (relayedPeer) endpoint_->setRelayedPeer(relayedPeer);
  endpoint_->setOnConnection([this](std::shared_ptr<Quic::Connection> inner) {
    auto connection = std::make_shared<QuicConnection>(std::move(inner));
    connection->attach(connection);
    if (onConnection) onConnection(connection);
  });
  endpoint_->setOnFailed([this](const std::string& error) {
    if (onFailed) onFailed(error);
  });
  if (auto error = endpoint_->listen(port)) {
    // Dropped on failure, so neither the destructor nor the next listen() reports an endpoint that
    // never listened.
    endpoint_.reset();
    return error;
  }
  if (onListening) onListening(this);
  return std::nullopt;
}

}  // namespace LH
