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
  std::weak_ptr<HostRelay> weak = weak_from_this();
  client->setOnData([weak](const std::string& ip, uint16_t port, Bytes data) {
    if (auto relay = weak.lock()) relay->forward(ip, port, std::move(data));
  });
  client->start(startTimeout, [weak, client, done = std::move(done), wanted = std::move(wanted)](bool ok) {
    auto relay = weak.lock();
    if (ok && relay && wanted && !wanted()) {
      client->close();
      if (done) done(std::nullopt);
      return;
    }
    if (ok && relay) {
      relay->setTurn(client);
      hostLog("中継サーバーの住所を借りました");
      if (done) done(client->relayed());
      return;
    }
    client->close();
    hostLog("中継サーバーに住所を借りられませんでした");
    if (done) done(std::nullopt);
  });
}

void HostRelay::setTurn(std::shared_ptr<TurnClient> client) {
  if (turn_) turn_->close();
  turn_ = std::move(client);
  created_ = context_->now();
  startSweeper();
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

void HostRelay::sweep() {
  const double now = context_->now();
  std::erase_if(locals_, [&](const auto& entry) { return now - entry.second.used > idleLimit; });
}

void HostRelay::forward(const std::string& ip, uint16_t port, Bytes data) {
  if (listenPort_ == 0) return;  // no listener to hand it to
  std::string key = ip + "|" + std::to_string(port);
  auto it = locals_.find(key);
  if (it != locals_.end()) {
    it->second.used = context_->now();
    it->second.touched = ++touches_;
    it->second.conn->send(data);
    return;
  }
  if (locals_.size() >= maxFlows) evictLeastRecentlyUsed();
  Flow flow;
  flow.ip = ip;
  flow.port = port;
  flow.id = ++nextFlowId_;
  flow.used = context_->now();
  flow.touched = ++touches_;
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
  locals_.emplace(std::move(key), std::move(flow));
}

void HostRelay::reply(const std::string& key, uint64_t id, Bytes data) {
  auto it = locals_.find(key);
  if (it == locals_.end() || it->second.id != id) return;
  Flow& flow = it->second;
  if (turn_) turn_->send(std::move(data), flow.ip, flow.port);
  flow.used = context_->now();
  flow.touched = ++touches_;
}

void HostRelay::dropFlow(const std::string& key, uint64_t id) {
  auto it = locals_.find(key);
  if (it != locals_.end() && it->second.id == id) locals_.erase(it);
}

void HostRelay::evictLeastRecentlyUsed() {
  auto oldest = std::min_element(locals_.begin(), locals_.end(),
                                 [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
  if (oldest != locals_.end()) locals_.erase(oldest);
}

}  // namespace LH
