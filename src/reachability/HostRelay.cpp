#include "reachability/HostRelay.h"

#include <algorithm>

#include "base/Log.h"

namespace LH {

std::shared_ptr<HostRelay> HostRelay::make(uint16_t listenPort, std::shared_ptr<RelayContext> context) {
  return std::shared_ptr<HostRelay>(new HostRelay(listenPort, std::move(context)));
}

HostRelay::HostRelay(uint16_t listenPort, std::shared_ptr<RelayContext> context)
    : context_(std::move(context)), listenPort_(listenPort) {}

HostRelay::~HostRelay() {
  // No callback reaches this object any more (they hold it weakly); the flows close with it.
  if (sweeper_) sweeper_->cancel();
  if (turn_) turn_->close();
}

std::optional<Candidate> HostRelay::relayCandidate() {
  return context_->sync([this]() -> std::optional<Candidate> {
    if (turn_ && turn_->alive()) return turn_->relayed();
    return std::nullopt;
  });
}

bool HostRelay::needsRenewal() {
  return context_->sync(
      [this] { return !turn_ || !turn_->alive() || context_->now() - created_ > renewalAge; });
}

std::shared_ptr<TurnClient> HostRelay::turn() {
  return context_->sync([this] { return turn_; });
}

size_t HostRelay::flowCount() {
  return context_->sync([this] { return locals_.size(); });
}

void HostRelay::start(TurnCredentials creds, std::function<void(std::optional<Candidate>)> done,
                      std::function<bool()> wanted) {
  auto client = TurnClient::make(std::move(creds), context_);
  const uint64_t number = ++starts_;
  std::weak_ptr<HostRelay> weak = weak_from_this();
  client->setOnData([weak](const std::string& ip, uint16_t port, Bytes data) {
    if (auto relay = weak.lock()) relay->forward(ip, port, std::move(data));
  });
  client->start(startTimeout, [weak, client, number, done = std::move(done), wanted = std::move(wanted)](bool ok) {
    auto relay = weak.lock();
    if (ok && relay && wanted && !wanted()) {
      client->close();
      if (done) done(std::nullopt);
      return;
    }
    if (ok && relay) {
      if (relay->setTurn(client, number)) {
        hostLog("中継サーバーの住所を借りました");
        if (done) done(client->relayed());
        return;
      }
      client->close();  // outdone by a later start: give this allocation back
      if (done) done(std::nullopt);
      return;
    }
    client->close();
    hostLog("中継サーバーに住所を借りられませんでした");
    if (done) done(std::nullopt);
  });
}

bool HostRelay::setTurn(std::shared_ptr<TurnClient> client, uint64_t startNumber) {
  if (startNumber < currentStart_) return false;
  currentStart_ = startNumber;
  if (turn_) turn_->close();
  turn_ = std::move(client);
  created_ = context_->now();
  startSweeper();
  return true;
}

void HostRelay::startSweeper() {
  if (sweeper_) return;  // made once per run; it keeps repeating on its own
  armSweeper();
}

void HostRelay::armSweeper() {
  sweeper_ = context_->after(seconds(sweepInterval), [weak = weak_from_this()] {
    if (auto relay = weak.lock()) {
      relay->sweep();
      relay->armSweeper();
    }
  });
}

void HostRelay::sweep() { removeIdle(context_->now()); }

void HostRelay::removeIdle(double now) {
  double oldest = now;
  for (auto it = locals_.begin(); it != locals_.end();) {
    if (now - it->second.used > idleLimit) {
      it = eraseFlow(it);
      continue;
    }
    oldest = std::min(oldest, it->second.used);
    ++it;
  }
  // Flows are only ever used later, so none can be idle before the oldest is.
  noneIdleBefore_ = oldest + idleLimit;
}

bool HostRelay::roomFor(const std::string& ip) {
  auto full = [&] {
    auto same = flowsPerAddress_.find(ip);
    return locals_.size() >= maxFlows || (same != flowsPerAddress_.end() && same->second >= maxFlowsPerAddress);
  };
  if (!full()) return true;
  // A flood of refused newcomers costs one comparison each until some flow can be idle.
  const double now = context_->now();
  if (now <= noneIdleBefore_) return false;
  removeIdle(now);
  return !full();
}

void HostRelay::forward(const std::string& ip, uint16_t port, Bytes data) {
  if (listenPort_ == 0) return;  // no listener to hand it to
  std::string key = peerKey(ip, port);
  auto it = locals_.find(key);
  if (it != locals_.end()) {
    it->second.used = context_->now();
    it->second.conn->send(data);
    return;
  }
  if (!roomFor(ip)) return;  // refused; live flows are never pushed out
  Flow flow;
  flow.ip = ip;
  flow.port = port;
  flow.id = ++nextFlowId_;
  flow.used = context_->now();
  std::weak_ptr<HostRelay> weak = weak_from_this();
  UdpFlow::Handlers handlers;
  handlers.received = [weak, key, id = flow.id](Bytes datagram) {
    if (auto relay = weak.lock()) relay->reply(key, id, std::move(datagram));
  };
  // A flow that can no longer receive is dropped; the peer's next datagram opens a new one.
  handlers.ended = [weak, key, id = flow.id] {
    if (auto relay = weak.lock()) relay->dropFlow(key, id);
  };
  handlers.failed = handlers.ended;
  flow.conn = context_->open("127.0.0.1", listenPort_, std::move(handlers));
  flow.conn->send(data);
  ++flowsPerAddress_[ip];
  locals_.emplace(std::move(key), std::move(flow));
}

void HostRelay::reply(const std::string& key, uint64_t id, Bytes data) {
  auto it = locals_.find(key);
  if (it == locals_.end() || it->second.id != id) return;
  Flow& flow = it->second;
  if (turn_) turn_->send(std::move(data), flow.ip, flow.port);
  flow.used = context_->now();
}

void HostRelay::dropFlow(const std::string& key, uint64_t id) {
  auto it = locals_.find(key);
  if (it != locals_.end() && it->second.id == id) eraseFlow(it);
}

HostRelay::Flows::iterator HostRelay::eraseFlow(Flows::iterator it) {
  auto count = flowsPerAddress_.find(it->second.ip);
  if (count != flowsPerAddress_.end() && --count->second == 0) flowsPerAddress_.erase(count);
  return locals_.erase(it);
}

}  // namespace LH
