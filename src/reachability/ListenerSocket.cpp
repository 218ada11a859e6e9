#include "reachability/ListenerSocket.h"

#include <algorithm>

#include "quic/Endpoint.h"
#include "session/QuicListener.h"

namespace LH {

void ListenerSocket::attach(QuicListener& listener) {
  std::weak_ptr<ListenerSocket> weak = weak_from_this();
  listener.onStun = [weak](const Quic::Address& from, const Bytes& datagram) {
    if (auto self = weak.lock()) self->deliver(from, datagram);
  };
  listener.onEndpoint = [weak](Quic::Endpoint* endpoint) {
    if (auto self = weak.lock()) self->setEndpoint(endpoint);
  };
}

void ListenerSocket::setEndpoint(Quic::Endpoint* endpoint) {
  std::lock_guard g(lock_);
  endpoint_ = endpoint;
}

uint16_t ListenerSocket::port() const {
  std::lock_guard g(lock_);
  return endpoint_ ? endpoint_->port() : 0;
}

bool ListenerSocket::send(const Quic::Address& to, const Bytes& bytes) const {
  // Under the lock: the listener clears the endpoint under it before the endpoint goes.
  std::lock_guard g(lock_);
  if (!endpoint_) return false;
  endpoint_->sendDatagram(to, bytes);
  return true;
}

uint64_t ListenerSocket::addWaiter(const Quic::Address& from, const Bytes& transactionId, Waiter waiter) {
  std::lock_guard g(lock_);
  uint64_t id = nextId_++;
  waiters_.push_back({id, from, transactionId, std::move(waiter)});
  return id;
}

void ListenerSocket::removeWaiter(uint64_t id) {
  std::lock_guard g(lock_);
  std::erase_if(waiters_, [&](const Entry& e) { return e.id == id; });
}

void ListenerSocket::deliver(const Quic::Address& from, const Bytes& datagram) {
  std::vector<Waiter> matching, all;
  {
    std::lock_guard g(lock_);
    for (const auto& e : waiters_) {
      if (e.from != from) continue;
      all.push_back(e.waiter);
      if (datagram.size() >= 20 && e.transactionId.size() == 12 &&
          std::equal(e.transactionId.begin(), e.transactionId.end(), datagram.begin() + 8))
        matching.push_back(e.waiter);
    }
  }
  for (const auto& w : matching.empty() ? all : matching) w(datagram);
}

}  // namespace LH
