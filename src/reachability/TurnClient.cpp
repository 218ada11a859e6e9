#include "reachability/TurnClient.h"

#include <algorithm>
#include <cmath>

#include "base/Unicode.h"

namespace LH {
namespace {

constexpr uint16_t defaultTurnPort = 3478;
constexpr int maxRetransmissions = 3;  // sent at 0, 0.5, 1.5 and 3.5 s; given up at 7.5 s

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

std::optional<std::string> utf8Text(const StunAttributeMap& attributes, uint16_t type) {
  auto it = attributes.find(type);
  if (it == attributes.end()) return std::nullopt;
  std::string text = toString(it->second);
  if (!Unicode::isValid(text)) return std::nullopt;
  return text;
}

std::optional<Candidate> candidate(const StunAttributeMap& attributes, uint16_t type, const char* kind) {
  auto it = attributes.find(type);
  if (it == attributes.end()) return std::nullopt;
  auto address = decodeXorAddress(it->second);
  if (!address) return std::nullopt;
  return Candidate{kind, address->first, address->second};
}

}  // namespace

std::shared_ptr<TurnClient> TurnClient::make(TurnCredentials creds, std::shared_ptr<RelayContext> context) {
  return std::shared_ptr<TurnClient>(new TurnClient(std::move(creds), std::move(context)));
}

TurnClient::TurnClient(TurnCredentials creds, std::shared_ptr<RelayContext> context)
    : context_(std::move(context)), creds_(std::move(creds)), lastAllocRefresh_(context_->now()) {}

TurnClient::~TurnClient() {
  if (timer_) timer_->cancel();
}

std::string TurnClient::peerKey(const std::string& ip, uint16_t port) { return ip + "|" + std::to_string(port); }

void TurnClient::start(double timeout, std::function<void(bool ok)> done) {
  auto wait = std::make_shared<StartWait>();
  wait->done = std::move(done);
  // NaN and negative time-outs end at once; a day is as long as any caller means.
  double limit = std::isnan(timeout) ? 0 : std::clamp(timeout, 0.0, 86400.0);
  context_->post([self = shared_from_this(), wait, limit] { self->connect(wait, limit); });
}

void TurnClient::connect(std::shared_ptr<StartWait> wait, double timeout) {
  auto port = uint16_t(std::clamp<int64_t>(creds_.port, 0, 65535));
  if (port == 0) port = defaultTurnPort;
  std::weak_ptr<TurnClient> weak = weak_from_this();
  UdpFlow::Handlers handlers;
  handlers.ready = [weak, wait] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->request(StunType::allocate,
                  {{StunAttribute::requestedTransport, {17, 0, 0, 0}}, {StunAttribute::lifetime, be32(lifetime)}},
                  [raw = self.get(), wait](bool ok, const StunAttributeMap& attributes) {
                    raw->allocated(ok, attributes, wait);
                  });
  };
  auto lost = [weak, wait] {
    wait->finish(false);
    if (auto self = weak.lock()) self->connectionLost();
  };
  handlers.failed = lost;
  handlers.ended = lost;
  handlers.received = [weak](Bytes datagram) {
    if (auto self = weak.lock()) self->handleIncoming(std::move(datagram));
  };
  conn_ = context_->open(creds_.host, port, std::move(handlers));
  context_->after(seconds(timeout), [wait] { wait->finish(false); });
}

void TurnClient::connectionLost() { alive_ = false; }

void TurnClient::allocated(bool ok, const StunAttributeMap& attributes, const std::shared_ptr<StartWait>& wait) {
  auto relayed = ok ? candidate(attributes, StunAttribute::xorRelayedAddress, "relay") : std::nullopt;
  auto mapped = ok ? candidate(attributes, StunAttribute::xorMappedAddress, "stun") : std::nullopt;
  if (!relayed || !mapped) {
    wait->finish(false);
    return;
  }
  if (closed_) {
    // Closed while the answer was on its way: give the allocation back rather than leave it
    // holding the user's quota for its whole lifetime.
    request(StunType::refresh, {{StunAttribute::lifetime, be32(0)}}, [](bool, const StunAttributeMap&) {});
    wait->finish(false);
    return;
  }
  relayed_ = relayed;
  mapped_ = mapped;
  alive_ = true;
  lastAllocRefresh_ = context_->now();
  startTimer();
  wait->finish(true);
}

void TurnClient::request(uint16_t method, StunAttributes attrs,
                         std::function<void(bool, const StunAttributeMap&)> done) {
  Bytes txid = newTransactionId();
  pending_[txid] = Pending{method, std::move(attrs), 0, false, std::move(done)};
  transmit(txid);
}

void TurnClient::transmit(const Bytes& txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end() || !conn_) return;
  const Pending& p = it->second;
  StunAttributes attrs = p.attrs;
  std::optional<Bytes> key;
  if (!nonce_.empty()) {
    attrs.push_back({StunAttribute::username, toBytes(creds_.username)});
    attrs.push_back({StunAttribute::realm, toBytes(realm_)});
    attrs.push_back({StunAttribute::nonce, toBytes(nonce_)});
    key = key_;
  }
  if (auto message = encodeStunMessage(p.method, txid, attrs, key)) conn_->send(*message);
  context_->after(seconds(0.5 * double(1 << p.tries)), [weak = weak_from_this(), txid] {
    if (auto self = weak.lock()) self->retransmit(txid);
  });
}

void TurnClient::retransmit(const Bytes& txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  if (it->second.tries < maxRetransmissions) {
    ++it->second.tries;
    transmit(txid);
    return;
  }
  auto done = std::move(it->second.done);
  pending_.erase(it);
  if (done) done(false, {});
}

void TurnClient::handleIncoming(Bytes datagram) {
  auto sorted = sortTurnDatagram(datagram);
  if (!sorted) return;
  switch (sorted->kind) {
    case TurnDatagram::Kind::channelData: {
      auto peer = channelPeers_.find(sorted->channel);
      if (peer != channelPeers_.end()) deliver(peer->second.ip, peer->second.port, std::move(sorted->data));
      return;
    }
    case TurnDatagram::Kind::dataIndication: {
      auto address = sorted->attributes.find(StunAttribute::xorPeerAddress);
      auto data = sorted->attributes.find(StunAttribute::data);
      if (address == sorted->attributes.end() || data == sorted->attributes.end()) return;
      if (auto peer = decodeXorAddress(address->second)) deliver(peer->first, peer->second, std::move(data->second));
      return;
    }
    case TurnDatagram::Kind::success:
    case TurnDatagram::Kind::error:
      handleResponse(*sorted, datagram);
      return;
  }
}

void TurnClient::deliver(const std::string& ip, uint16_t port, Bytes data) {
  // Responses are still read in the moment between close and the socket's end (a release that
  // meets a stale nonce is sent again), but no peer data goes out any more.
  if (closed_) return;
  auto permit = permits_.find(ip);
  if (permit != permits_.end()) permit->second.used = context_->now();
  if (onData_) onData_(ip, port, std::move(data));
}

void TurnClient::handleResponse(const TurnDatagram& response, const Bytes& raw) {
  auto it = pending_.find(response.transactionId);
  if (it == pending_.end()) return;
  bool error = response.kind == TurnDatagram::Kind::error;
  bool challenge = error && (response.errorCode == 401 || response.errorCode == 438);
  // Once a key is held, an answer that does not verify is treated as never having come.
  if (!nonce_.empty() && !challenge && !checkMessageIntegrity(raw, key_)) return;
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (!error) {
    if (p.done) p.done(true, response.attributes);
    return;
  }
  if (challenge && !p.authRetried) {
    if (auto nonce = utf8Text(response.attributes, StunAttribute::nonce)) {
      if (auto realm = utf8Text(response.attributes, StunAttribute::realm)) realm_ = *realm;
      nonce_ = *nonce;
      key_ = longTermKey(creds_.username, realm_, creds_.credential);
      p.tries = 0;
      p.authRetried = true;
      Bytes txid = newTransactionId();
      pending_[txid] = std::move(p);
      transmit(txid);
      return;
    }
  }
  if (p.done) p.done(false, response.attributes);
}

void TurnClient::permit(std::vector<std::string> ips, std::function<void()> done) {
  std::vector<std::string> kept;
  for (auto& ip : ips) {
    if (kept.size() >= maxPermitted) break;
    if (ip.empty() || ip.find(':') != std::string::npos) continue;
    if (std::find(kept.begin(), kept.end(), ip) == kept.end()) kept.push_back(std::move(ip));
  }
  if (kept.empty()) {
    if (done) done();
    return;
  }
  context_->post([self = shared_from_this(), kept = std::move(kept), done = std::move(done)] {
    double now = self->context_->now();
    for (const auto& ip : kept) self->permits_[ip] = Permit{now, now};
    self->createPermission(kept, [done](bool) {
      if (done) done();
    });
  });
}

void TurnClient::createPermission(const std::vector<std::string>& ips, std::function<void(bool)> done) {
  StunAttributes attrs;
  for (const auto& ip : ips)
    if (auto address = encodeXorAddress(ip, 0)) attrs.push_back({StunAttribute::xorPeerAddress, *address});
  if (attrs.empty()) {
    done(false);
    return;
  }
  request(StunType::createPermission, std::move(attrs),
          [done = std::move(done)](bool ok, const StunAttributeMap&) { done(ok); });
}

void TurnClient::send(Bytes data, std::string ip, uint16_t port) {
  context_->post([weak = weak_from_this(), data = std::move(data), ip = std::move(ip), port] {
    if (auto self = weak.lock()) self->sendNow(data, ip, port);
  });
}

void TurnClient::sendNow(const Bytes& data, const std::string& ip, uint16_t port) {
  if (!conn_ || !alive_) return;
  auto permit = permits_.find(ip);
  if (permit != permits_.end()) permit->second.used = context_->now();
  std::string key = peerKey(ip, port);
  auto channel = channels_.find(key);
  if (channel != channels_.end() && channelReady_.count(channel->second)) {
    if (auto message = encodeChannelData(channel->second, data)) conn_->send(*message);
    return;
  }
  if (channel == channels_.end()) bindChannel(ip, port);
  auto address = encodeXorAddress(ip, port);
  if (!address) return;
  auto message = encodeStunMessage(StunType::sendIndication, newTransactionId(),
                                   {{StunAttribute::xorPeerAddress, *address}, {StunAttribute::data, data}});
  if (message) conn_->send(*message);
}

void TurnClient::bindChannel(const std::string& ip, uint16_t port) {
  if (nextChannel_ > lastChannel) return;
  auto address = encodeXorAddress(ip, port);
  if (!address) return;
  auto channel = uint16_t(nextChannel_++);
  channels_[peerKey(ip, port)] = channel;
  channelPeers_[channel] = Peer{ip, port};
  request(StunType::channelBind,
          {{StunAttribute::channelNumber, {uint8_t(channel >> 8), uint8_t(channel), 0, 0}},
           {StunAttribute::xorPeerAddress, *address}},
          [this, channel](bool ok, const StunAttributeMap&) {
            // A channel forgotten while its binding was under way stays forgotten.
            if (ok && channelPeers_.count(channel)) channelReady_[channel] = context_->now();
          });
}

void TurnClient::startTimer() {
  timer_ = context_->after(seconds(maintenanceInterval), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed_ || !self->alive_) return;  // a lost allocation never comes back
    self->maintain();
    self->startTimer();
  });
}

void TurnClient::maintain() {
  if (!alive_ || closed_) return;
  const double now = context_->now();
  auto ignore = [](bool, const StunAttributeMap&) {};

  if (now - lastAllocRefresh_ > allocationRenewal) {
    lastAllocRefresh_ = now;
    request(StunType::refresh, {{StunAttribute::lifetime, be32(lifetime)}}, [this](bool ok, const StunAttributeMap&) {
      if (!ok && alive_) alive_ = false;
    });
  }

  std::vector<std::string> renew;
  for (auto& [ip, p] : permits_) {
    if (now - p.refreshed > permissionRenewal && now - p.used < permissionUse) {
      p.refreshed = now;
      renew.push_back(ip);
    }
  }
  if (!renew.empty()) createPermission(renew, [](bool) {});
  std::erase_if(permits_, [&](const auto& entry) { return !(now - entry.second.used < permissionUse); });

  for (auto it = channelReady_.begin(); it != channelReady_.end();) {
    if (!(now - it->second > channelRenewal)) {
      ++it;
      continue;
    }
    uint16_t channel = it->first;
    auto peer = channelPeers_.find(channel);
    std::optional<Bytes> address;
    if (peer != channelPeers_.end() && permits_.count(peer->second.ip))
      address = encodeXorAddress(peer->second.ip, peer->second.port);
    if (address) {
      it->second = now;
      request(StunType::channelBind,
              {{StunAttribute::channelNumber, {uint8_t(channel >> 8), uint8_t(channel), 0, 0}},
               {StunAttribute::xorPeerAddress, *address}},
              ignore);
      ++it;
      continue;
    }
    // Forgotten: the number is not given out again; the next send binds a new one.
    if (peer != channelPeers_.end()) {
      channels_.erase(peerKey(peer->second.ip, peer->second.port));
      channelPeers_.erase(peer);
    }
    it = channelReady_.erase(it);
  }
}

void TurnClient::close() {
  context_->post([self = shared_from_this()] { self->closeNow(); });
}

void TurnClient::closeNow() {
  if (closed_) return;
  closed_ = true;
  if (timer_) timer_->cancel();
  if (alive_) request(StunType::refresh, {{StunAttribute::lifetime, be32(0)}}, [](bool, const StunAttributeMap&) {});
  alive_ = false;
  // The release leaves (and may answer a stale-nonce challenge) before the socket goes.
  context_->after(seconds(closeDelay), [self = shared_from_this()] {
    if (self->conn_) self->conn_->close();
  });
}

}  // namespace LH
