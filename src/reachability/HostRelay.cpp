/*
 * Relays datagrams between the TURN client and the local QUIC listener. Data the TURN client
 * receives reaches forward, which finds or opens one loopback flow per remote ip and port and
 * records its local port in peersByPort_. Replies arriving on a flow go back through reply to
 * whichever TURN client is current. Admission weighs flow counts per address and per
 * connect-request set, which noteRequest builds from permit calls. start numbers each TURN start
 * so that only the newest successful one becomes current.
 */
#include "reachability/HostRelay.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/Log.h"
#include "reachability/NetInfo.h"

namespace LH {
namespace {

// IPv4 text as the TURN client reports peers: dotted, without leading zeros.
std::optional<std::string> dotted(const std::string& ip) {
  // Normalising the text lets addresses from connect requests match the ip strings the TURN client
  // passes to forward.
  auto address = NetInfo::parseIPv4(ip);
  if (!address) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &*address, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

size_t countOf(const std::unordered_map<std::string, size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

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
  // created_ starts at minus infinity, so the age test alone would also ask for renewal before any
  // client was set.
  return context_->sync(
      [this] { return !turn_ || !turn_->alive() || context_->now() - created_ > renewalAge; });
}

std::shared_ptr<TurnClient> HostRelay::turn() {
  return context_->sync([this] { return turn_; });
}

size_t HostRelay::flowCount() {
  return context_->sync([this] { return locals_.size(); });
}

std::optional<Quic::Address> HostRelay::relayedPeer(const Quic::Address& from) const {
  // Only loopback sources with a port can be flows; the lock is taken because the listener reads
  // this from another thread.
  if (from.ip != "127.0.0.1" || from.port == 0) return std::nullopt;
  std::lock_guard g(peersLock_);
  auto it = peersByPort_.find(from.port);
  if (it == peersByPort_.end()) return std::nullopt;
  return it->second;
}

void HostRelay::permit(std::vector<std::string> ips, std::function<void()> done) {
  context_->post([weak = weak_from_this(), ips = std::move(ips), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (self) self->noteRequest(ips);
    // done still runs when the relay is gone or has no client, so a caller waiting on it is always
    // answered.
    if (!self || !self->turn_) {
      if (done) done();
      return;
    }
    self->turn_->permit(std::move(ips), std::move(done));
  });
}

void HostRelay::noteRequest(const std::vector<std::string>& ips) {
  // The addresses the TURN client would permit: IPv4 only, no duplicates, at most its limit.
  std::vector<std::string> kept;
  for (const auto& ip : ips) {
    if (kept.size() >= TurnClient::maxPermitted) break;
    auto text = dotted(ip);
    if (text && std::find(kept.begin(), kept.end(), *text) == kept.end()) kept.push_back(std::move(*text));
  }
  if (kept.empty()) return;
  const uint64_t number = ++lastRequest_;
  for (const auto& ip : kept) requestsOf_[ip].push_back(number);
  requests_[number] = std::move(kept);
  // requests_ is ordered by number, so begin() is the oldest request. Its number is taken out of
  // each address's list and empty lists are dropped; e.g. the 65th request makes the relay forget
  // request 1.
  while (requests_.size() > rememberedRequests) {
    auto oldest = requests_.begin();
    for (const auto& ip : oldest->second) {
      auto it = requestsOf_.find(ip);
      if (it == requestsOf_.end()) continue;
      std::erase(it->second, oldest->first);
      if (it->second.empty()) requestsOf_.erase(it);
    }
    requests_.erase(oldest);
  }
}

void HostRelay::start(TurnCredentials creds, std::function<void(std::optional<Candidate>)> done,
                      std::function<bool()> wanted) {
  auto client = TurnClient::make(std::move(creds), context_);
  // Each start gets a rising number, which setTurn compares so that a slow older start cannot
  // replace a newer one.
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
  // E.g. with starts 1 and 2: if 2 finishes first, currentStart_ becomes 2, and start 1 finishing
  // later is turned away.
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
  // The timer holds the relay weakly and re-arms only while the relay exists, so the sweeper stops
  // with it.
  sweeper_ = context_->after(seconds(sweepInterval), [weak = weak_from_this()] {
    if (auto relay = weak.lock()) {
      relay->sweep();
      relay->armSweeper();
    }
  });
}

void HostRelay::sweep() { removeIdle(context_->now()); }

void HostRelay::removeIdle(double now) {
  // oldest starts at now, so with no flows left the next scan waits a full idleLimit. E.g. flows
  // used at 100 and 150, now 200, idleLimit 120: none goes, and noneIdleBefore_ becomes 220.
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

bool HostRelay::roomFor(const std::string& ip, const std::string& set, bool requested) {
  auto atShare = [&] {
    return countOf(flowsPerAddress_, ip) >= maxFlowsPerAddress || countOf(flowsPerSet_, set) >= maxFlowsPerRequest;
  };
  auto full = [&] { return locals_.size() >= maxFlows || atShare(); };
  if (!full()) return true;
  // A flood of refused newcomers costs a few comparisons each until some flow can be idle.
  const double now = context_->now();
  if (now > noneIdleBefore_) {
    removeIdle(now);
    if (!full()) return true;
  }
  // A set or address already at its share never pushes anyone out, and neither does a peer that no
  // request named.
  if (atShare() || !requested) return false;
  return pushOutFor(set);
}

bool HostRelay::pushOutFor(const std::string& set) {
  const size_t mine = countOf(flowsPerSet_, set);
  std::string largest;
  size_t most = 0;
  // The largest set is the first one met with the highest count, so the map's order settles ties;
  // among its flows the least recently used is pushed out.
  for (const auto& [key, count] : flowsPerSet_)
    if (count > most) {
      most = count;
      largest = key;
    }
  // Only from a set that would still hold more than this one: shares even out and stay so.
  if (most < mine + 2) return false;
  auto victim = locals_.end();
  for (auto it = locals_.begin(); it != locals_.end(); ++it)
    if (it->second.set == largest && (victim == locals_.end() || it->second.used < victim->second.used)) victim = it;
  if (victim == locals_.end()) return false;
  eraseFlow(victim);
  return true;
}

void HostRelay::forward(const std::string& ip, uint16_t port, Bytes data) {
  if (listenPort_ == 0) return;  // no listener to hand it to
  std::string key = peerKey(ip, port);
  auto it = locals_.find(key);
  if (it != locals_.end()) {
    // An existing flow only has its last-use time refreshed before the datagram goes on.
    it->second.used = context_->now();
    it->second.conn->send(data);
    return;
  }
  Flow flow;
  flow.set = "address " + ip;
  if (auto named = requestsOf_.find(ip); named != requestsOf_.end()) {
    size_t fewest = std::numeric_limits<size_t>::max();
    // Requests are walked newest first, and only a strictly smaller count replaces the choice, so
    // on a tie the newest request's set wins; e.g. requests 3 and 7 both holding 5 flows give
    // "request 7".
    for (auto number = named->second.rbegin(); number != named->second.rend(); ++number) {
      std::string set = "request " + std::to_string(*number);
      size_t count = countOf(flowsPerSet_, set);
      if (count < fewest) {
        fewest = count;
        flow.set = std::move(set);
      }
    }
    flow.requested = true;
  }
  // Refused beyond the shares; only a connect request's peer pushes out a flow, and only from a
  // larger set (see maxFlowsPerRequest).
  if (!roomFor(ip, flow.set, flow.requested)) return;
  flow.ip = ip;
  flow.port = port;
  flow.id = ++nextFlowId_;
  flow.used = context_->now();
  std::weak_ptr<HostRelay> weak = weak_from_this();
  UdpFlow::Handlers handlers;
  // The flow id travels with each callback, so reply and dropFlow ignore events from an earlier
  // flow that used the same key.
  handlers.received = [weak, key, id = flow.id](Bytes datagram) {
    if (auto relay = weak.lock()) relay->reply(key, id, std::move(datagram));
  };
  // A flow that can no longer receive is dropped; the peer's next datagram opens a new one.
  handlers.ended = [weak, key, id = flow.id] {
    if (auto relay = weak.lock()) relay->dropFlow(key, id);
  };
  handlers.failed = handlers.ended;
  flow.conn = context_->open("127.0.0.1", listenPort_, std::move(handlers));
  // Known before the first datagram can reach the listener.
  flow.localPort = flow.conn->localPort();
  // A zero local port leaves no mapping, so relayedPeer will not know this flow.
  if (flow.localPort != 0) {
    std::lock_guard g(peersLock_);
    peersByPort_[flow.localPort] = Quic::Address{ip, port};
  }
  flow.conn->send(data);
  ++flowsPerAddress_[ip];
  ++flowsPerSet_[flow.set];
  locals_.emplace(std::move(key), std::move(flow));
}

void HostRelay::reply(const std::string& key, uint64_t id, Bytes data) {
  auto it = locals_.find(key);
  if (it == locals_.end() || it->second.id != id) return;
  Flow& flow = it->second;
  // Replies use the current client, which may be newer than the one the datagram came through.
  // With no client the reply is dropped, but the flow still counts as used.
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
  auto set = flowsPerSet_.find(it->second.set);
  if (set != flowsPerSet_.end() && --set->second == 0) flowsPerSet_.erase(set);
  if (it->second.localPort != 0) {
    std::lock_guard g(peersLock_);
    auto peer = peersByPort_.find(it->second.localPort);
    // The mapping is removed only while it still names this flow's peer, so a port reused by a
    // newer flow keeps its entry.
    if (peer != peersByPort_.end() && peer->second == Quic::Address{it->second.ip, it->second.port}) peersByPort_.erase(peer);
  }
  return locals_.erase(it);
}

}  // namespace LH
