/*
 * Wires a session listener to reachability code: the listener's callbacks reach this object
 * through weak pointers, sends leave from the port the listener reports, and STUN datagrams go to
 * waiters keyed by sender. The relay lookup has its own mutex, apart from the waiter list and
 * listener pointer.
 */
#include "reachability/ListenerSocket.h"

#include <algorithm>

#include "session/ListenerPort.h"

namespace LH {

void ListenerSocket::attach(ListenerPort& listener) {
  // Weak captures mean the listener's callbacks neither keep this object alive nor reach it once
  // it is gone, and relayedPeer then answers nothing.
  std::weak_ptr<ListenerSocket> weak = weak_from_this();
  listener.onStun = [weak](const Quic::Address& from, const Bytes& datagram) {
    if (auto self = weak.lock()) self->deliver(from, datagram);
  };
  listener.onListening = [weak](ListenerPort* listening) {
    if (auto self = weak.lock()) self->setListening(listening);
  };
  listener.relayedPeer = [weak](const Quic::Address& from) -> std::optional<Quic::Address> {
    if (auto self = weak.lock()) return self->relayedPeer(from);
    return std::nullopt;
  };
}

void ListenerSocket::setRelayedPeers(RelayedPeers lookup) {
  // An empty lookup is stored as nullptr, so relayedPeer answers nothing instead of calling an
  // empty function.
  auto shared = lookup ? std::make_shared<const RelayedPeers>(std::move(lookup)) : nullptr;
  std::lock_guard g(relayLock_);
  relayedPeers_ = std::move(shared);
}

std::optional<Quic::Address> ListenerSocket::relayedPeer(const Quic::Address& from) const {
  // The pointer is copied under the lock and called outside it, so a slow lookup never blocks
  // setRelayedPeers, and a replacement cannot destroy the function mid-call.
  std::shared_ptr<const RelayedPeers> lookup;
  {
    std::lock_guard g(relayLock_);
    lookup = relayedPeers_;
  }
  if (!lookup) return std::nullopt;
  return (*lookup)(from);
}

void ListenerSocket::setListening(ListenerPort* listening) {
  std::lock_guard g(lock_);
  listening_ = listening;
}

uint16_t ListenerSocket::port() const {
  std::lock_guard g(lock_);
  return listening_ ? listening_->port() : 0;
}

bool ListenerSocket::send(const Quic::Address& to, const Bytes& bytes) const {
  // Under the lock: the listener clears itself under it before its socket goes.
  std::lock_guard g(lock_);
  if (!listening_) return false;
  listening_->sendDatagram(to, bytes);
  return true;
}

uint64_t ListenerSocket::addWaiter(const Quic::Address& from, const Bytes& transactionId, Waiter waiter) {
  std::lock_guard g(lock_);
  // Ids start at 1 and only grow, so 0 is never a waiter's id.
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
      // A STUN header is 20 bytes, with the 12-byte transaction id at offset 8. Shorter datagrams
      // match no id and go to every waiter of the sender.
      if (datagram.size() >= 20 && e.transactionId.size() == 12 &&
          std::equal(e.transactionId.begin(), e.transactionId.end(), datagram.begin() + 8))
        matching.push_back(e.waiter);
    }
  }
  // Waiters run outside the lock on copies, so one may call removeWaiter without deadlock.
  for (const auto& w : matching.empty() ? all : matching) w(datagram);
}

}  // namespace LH
