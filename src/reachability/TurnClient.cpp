#include "reachability/TurnClient.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "base/Unicode.h"
#include "reachability/NetInfo.h"

namespace LH {
namespace {

constexpr uint16_t defaultTurnPort = 3478;
constexpr int maxRetransmissions = 3;  // sent at 0, 0.5, 1.5 and 3.5 s; given up at 7.5 s
constexpr size_t integritySize = 24;
constexpr size_t xorAddressSize = 12;     // one XOR-PEER-ADDRESS attribute
// Room kept for a realm or a nonce that a later challenge may bring (RFC 5389 allows 127
// characters each; servers send far less).
constexpr size_t challengeReserve = 128;

size_t attributeSize(size_t valueSize) { return 4 + ((valueSize + 3) & ~size_t(3)); }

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
  if (auto wait = startWait_.lock()) wait->finish(false);
  // Nobody waits on a client that is gone: every request still pending ends with false, on the
  // context as always. Its callbacks hold the client weakly, so they run safely after it.
  std::vector<Done> callbacks;
  for (auto& [txid, p] : pending_)
    if (p.done) callbacks.push_back(std::move(p.done));
  pending_.clear();
  if (callbacks.empty()) return;
  auto run = [callbacks = std::move(callbacks)] {
    for (auto& done : callbacks) done(false, {});
  };
  if (context_->isCurrent()) run();
  else context_->post(std::move(run));
}

bool TurnClient::usableRelayed(const std::string& ip, uint16_t port) {
  auto a = NetInfo::parseIPv4(ip);
  if (port == 0 || !a) return false;
  uint8_t first = uint8_t(ntohl(a->s_addr) >> 24);
  // 0/8 is "this network"; 224/4 multicast; 240/4 reserved, with the broadcast address.
  return first != 0 && first < 224;
}

void TurnClient::start(double timeout, std::function<void(bool ok)> done) {
  auto wait = std::make_shared<StartWait>();
  wait->done = std::move(done);
  // NaN and negative time-outs end at once; a day is as long as any caller means.
  double limit = std::isnan(timeout) ? 0 : std::clamp(timeout, 0.0, 86400.0);
  context_->post([self = shared_from_this(), wait, limit] { self->connect(wait, limit); });
}

void TurnClient::connect(std::shared_ptr<StartWait> wait, double timeout) {
  startWait_ = wait;
  if (closed_) return wait->finish(false);
  auto port = uint16_t(std::clamp<int64_t>(creds_.port, 0, 65535));
  if (port == 0) port = defaultTurnPort;
  std::weak_ptr<TurnClient> weak = weak_from_this();
  UdpFlow::Handlers handlers;
  handlers.ready = [weak, wait] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->request(StunType::allocate,
                  {{StunAttribute::requestedTransport, {17, 0, 0, 0}}, {StunAttribute::lifetime, be32(lifetime)}},
                  [weak, wait](bool ok, const StunAttributeMap& attributes) {
                    if (auto client = weak.lock()) client->allocated(ok, attributes, wait);
                    else wait->finish(false);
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
  // An address nobody can send to would be registered as a way in that leads nowhere.
  if (relayed && !usableRelayed(relayed->ip, uint16_t(relayed->port))) relayed.reset();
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

void TurnClient::request(uint16_t method, StunAttributes attrs, Done done) {
  Bytes txid = newTransactionId();
  pending_[txid] = Pending{method, std::move(attrs), 0, false, std::move(done)};
  transmit(txid);
}

void TurnClient::failPending(bool keepAllocate) {
  std::vector<Done> callbacks;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (keepAllocate && it->second.method == StunType::allocate) {
      ++it;
      continue;
    }
    if (it->second.done) callbacks.push_back(std::move(it->second.done));
    it = pending_.erase(it);
  }
  for (auto& done : callbacks) done(false, {});
}

void TurnClient::transmit(const Bytes& txid) {
  auto it = pending_.find(txid);
  if (it == pending_.end()) return;
  const Pending& p = it->second;
  if (conn_) {
    StunAttributes attrs = p.attrs;
    std::optional<Bytes> key;
    if (!nonce_.empty()) {
      attrs.push_back({StunAttribute::username, toBytes(creds_.username)});
      attrs.push_back({StunAttribute::realm, toBytes(realm_)});
      attrs.push_back({StunAttribute::nonce, toBytes(nonce_)});
      key = key_;
    }
    if (auto message = encodeStunMessage(p.method, txid, attrs, key)) conn_->send(*message);
  }
  // Without a socket the request is given up on the same schedule: nothing waits for ever.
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
  touch(ip);
  if (onData_) onData_(ip, port, std::move(data));
}

void TurnClient::touch(const std::string& ip) {
  auto permit = permits_.find(ip);
  if (permit == permits_.end()) return;
  permit->second.used = permit->second.seen = context_->now();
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
  // The caller's completion runs once: by the request's outcome, the client's end, or the bound.
  struct Wait {
    std::function<void()> done;
    TimerRef bound;
    void finish() {
      if (!done) return;
      auto callback = std::move(done);
      done = nullptr;
      if (bound) bound->cancel();
      callback();
    }
  };
  auto wait = std::make_shared<Wait>();
  wait->done = std::move(done);
  context_->post([self = shared_from_this(), kept = std::move(kept), wait] {
    if (self->closed_) return wait->finish();
    wait->bound = self->context_->after(seconds(permitWait), [wait] { wait->finish(); });
    double now = self->context_->now();
    for (const auto& ip : kept) {
      Permit& p = self->permits_[ip];
      p.refreshed = p.used = now;
    }
    self->createPermission(kept, [wait](bool) { wait->finish(); });
  });
}

size_t TurnClient::addressesPerRequest() const {
  size_t fixed = stunHeaderSize + integritySize + attributeSize(creds_.username.size()) +
                 attributeSize(std::max(realm_.size(), challengeReserve)) +
                 attributeSize(std::max(nonce_.size(), challengeReserve));
  return fixed + xorAddressSize <= maxRequestSize ? (maxRequestSize - fixed) / xorAddressSize : 1;
}

void TurnClient::createPermission(const std::vector<std::string>& ips, std::function<void(bool)> done) {
  std::vector<Bytes> addresses;
  for (const auto& ip : ips)
    if (auto address = encodeXorAddress(ip, 0)) addresses.push_back(*address);
  if (addresses.empty()) {
    done(false);
    return;
  }
  // As many requests as it takes for each to fit one datagram; done once all have an outcome.
  const size_t per = addressesPerRequest();
  struct Outcome {
    size_t left = 0;
    bool ok = true;
    std::function<void(bool)> done;
  };
  auto outcome = std::make_shared<Outcome>();
  outcome->left = (addresses.size() + per - 1) / per;
  outcome->done = std::move(done);
  for (size_t first = 0; first < addresses.size(); first += per) {
    StunAttributes attrs;
    for (size_t i = first; i < std::min(addresses.size(), first + per); ++i)
      attrs.push_back({StunAttribute::xorPeerAddress, addresses[i]});
    request(StunType::createPermission, std::move(attrs), [outcome](bool ok, const StunAttributeMap&) {
      outcome->ok = outcome->ok && ok;
      if (--outcome->left == 0) outcome->done(outcome->ok);
    });
  }
}

void TurnClient::send(Bytes data, std::string ip, uint16_t port) {
  context_->post([weak = weak_from_this(), data = std::move(data), ip = std::move(ip), port] {
    if (auto self = weak.lock()) self->sendNow(data, ip, port);
  });
}

void TurnClient::sendNow(const Bytes& data, const std::string& ip, uint16_t port) {
  if (!conn_ || !alive_) return;
  touch(ip);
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
          [weak = weak_from_this(), channel](bool ok, const StunAttributeMap&) {
            auto self = weak.lock();
            // A channel forgotten while its binding was under way stays forgotten.
            if (ok && self && self->channelPeers_.count(channel)) self->channelReady_[channel] = self->context_->now();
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
    request(StunType::refresh, {{StunAttribute::lifetime, be32(lifetime)}},
            [weak = weak_from_this()](bool ok, const StunAttributeMap&) {
              auto self = weak.lock();
              if (!ok && self) self->alive_ = false;
            });
  }

  // The addresses a datagram passed most recently go first: if a later request is lost, the
  // peers in session keep their permissions.
  std::vector<std::pair<std::string, Permit*>> due;
  for (auto& [ip, p] : permits_)
    if (now - p.refreshed > permissionRenewal && now - p.used < permissionLifetime) due.push_back({ip, &p});
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
    return a.second->seen != b.second->seen ? a.second->seen > b.second->seen : a.second->used > b.second->used;
  });
  std::vector<std::string> renew;
  for (auto& [ip, p] : due) {
    p->refreshed = now;
    renew.push_back(ip);
  }
  if (!renew.empty()) createPermission(renew, [](bool) {});
  std::erase_if(permits_, [&](const auto& entry) { return !(now - entry.second.used < permissionLifetime); });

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
  if (auto wait = startWait_.lock()) wait->finish(false);
  // Nothing waits on a closed client. An Allocate stays until the socket goes: a success that
  // still arrives is given back (see allocated).
  failPending(true);
  if (alive_) request(StunType::refresh, {{StunAttribute::lifetime, be32(0)}}, [](bool, const StunAttributeMap&) {});
  alive_ = false;
  // The release leaves (and may answer a stale-nonce challenge) before the socket goes.
  context_->after(seconds(closeDelay), [self = shared_from_this()] {
    self->failPending(false);
    if (self->conn_) self->conn_->close();
  });
}

}  // namespace LH
