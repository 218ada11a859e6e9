/*
 * Hands every public call to the serial queue that owns Impl. Setters and queries run there with
 * sync and wait for the result, and sendDatagram posts a task. The destructor shuts Impl down on
 * the queue before releasing it.
 */
#include "quic/Endpoint.h"

#include "quic/ServerConnection.h"

namespace LH::Quic {

void Endpoint::Impl::shutdown() {
  // stopped makes admit() stop beginning handshakes and stop rescheduling itself.
  stopped = true;
  std::error_code ec;
  socket.close(ec);
  dirty.clear();
  // Moving live out keeps each connection alive through the loop, while the cleared maps mean
  // nothing is found or routed during endStream.
  auto connections = std::move(live);
  live.clear();
  ids.clear();
  waiting.clear();
  waitingBySource.clear();
  for (auto& line : lines) line = ArrivalLine{};
  for (auto& [raw, c] : connections) {
    c->timer.cancel();
    c->endStream("待ち受けを終えました");
    c->state = ServerConnection::State::gone;
  }
}

// Endpoint -----------------------------------------------------------------------------------

Endpoint::Endpoint(SerialQueue& queue, Options options)
    : queue_(queue), impl_(std::make_shared<Impl>(queue, std::move(options))) {}

Endpoint::~Endpoint() {
  // Runs on the queue and waits for it. Posted tasks hold only a weak_ptr, so after the reset they
  // find nothing and return.
  queue_.sync([this] {
    impl_->shutdown();
    impl_.reset();
  });
}

void Endpoint::setOnConnection(std::function<void(std::shared_ptr<Connection>)> handler) {
  // Capturing by reference is sound only because sync waits for the task.
  queue_.sync([&] { impl_->onConnection = std::move(handler); });
}

void Endpoint::setOnFailed(std::function<void(const std::string&)> handler) {
  queue_.sync([&] { impl_->onFailed = std::move(handler); });
}

void Endpoint::setStunWaiter(std::function<void(const Address&, const Bytes&)> waiter) {
  queue_.sync([&] { impl_->stunWaiter = std::move(waiter); });
}

void Endpoint::setRelayedPeer(std::function<std::optional<Address>(const Address&)> lookup) {
  queue_.sync([&] { impl_->relayedPeer = std::move(lookup); });
}

std::optional<std::string> Endpoint::listen(uint16_t port) {
  return queue_.sync([&] { return impl_->listen(port); });
}

// Read from an atomic without the queue.
uint16_t Endpoint::port() const { return impl_->boundPort.load(); }

void Endpoint::sendDatagram(const Address& to, const Bytes& bytes) {
  auto sa = toSockaddr(to);
  // A destination that is not an IP address is silently ignored.
  if (!sa) return;
  queue_.post([weak = std::weak_ptr<Impl>(impl_), sa = *sa, bytes] {
    auto s = weak.lock();
    if (!s || !s->socket.is_open()) return;
    ::sendto(s->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa),
             sizeof sa);
  });
}

size_t Endpoint::connectionCount() const {
  return queue_.sync([this] { return impl_->live.size(); });
}

Endpoint::Admission Endpoint::admission() const {
  return queue_.sync([this] {
    Admission a = impl_->counts;
    a.waiting = impl_->waiting.size();
    // Sums both arrival lines: first packets without a Retry token and those that came back with
    // one.
    for (const auto& line : impl_->lines) {
      a.queuedFirst += line.count;
      a.queuedFirstBytes += line.bytes;
    }
    return a;
  });
}

}  // namespace LH::Quic
