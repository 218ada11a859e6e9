#include "session/HostServer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Settings.h"
#include "base/Unicode.h"
#include "quic/SourceShare.h"
#include "records/Records.h"

namespace LH {

namespace {
const char* const kMalformed = "通信の形式が不正です";
const char* const kSilent = "iPhone から応答がありません";
const char* const kBacklog = "iPhone が受け取っていない送信がたまりました";
constexpr size_t kChunk = 65536;
}  // namespace

Bytes jsonPayload(const Json& record) {
  try {
    return toBytes(record.dump());
  } catch (const Json::exception&) {
    return {};
  }
}

bool debugEnabled() {
  static const bool enabled = std::getenv("LH_DEBUG") != nullptr;
  return enabled;
}

std::string routeWord(const PeerAddress& peer) {
  if (peer.relayed) return "中継";
  const std::string& ip = peer.ip;
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127 || (a >> 16) == 0xA9FE || (a >> 16) == 0xC0A8 || (a >> 24) == 10 || (a >> 20) == 0xAC1) return "LAN";
    return "外";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return "IPv6";
  return "?";
}

std::shared_ptr<HostServer> HostServer::make(std::string code, Ports ports, const Clock& clock) {
  auto server = std::shared_ptr<HostServer>(new HostServer(std::move(code), std::move(ports), clock));
  std::weak_ptr<HostServer> weak = server;
  if (auto& s = server->ports_.streamer) {
    s->onMessage = [weak](int64_t run, MessageType type, Bytes payload) {
      auto self = weak.lock();
      if (!self) return;
      self->queue_.post([weak, run, type, payload = std::move(payload)] {
        auto self = weak.lock();
        // Runs are tagged with the session that started them: an earlier session's output never
        // reaches a later one, whose first video messages are its own displayInfo and videoFormat.
        if (self && self->liveSession_.load() == run) self->send(type, payload, type == MessageType::videoFrame);
      });
    };
    s->isCongested = [weak] {
      auto self = weak.lock();
      return self && self->inFlight() >= 2;
    };
    s->onError = [weak](const std::string& text) {
      if (auto self = weak.lock()) self->raise({Event::Kind::error, 0, text});
    };
  }
  return server;
}

HostServer::HostServer(std::string code, Ports ports, const Clock& clock)
    : code_(std::move(code)), ports_(std::move(ports)), clock_(clock), guard_(clock) {
  records_->record = ports_.record;
}

HostServer::~HostServer() {
  if (watchdog_) watchdog_->cancel();
  if (strangerSummary_) strangerSummary_->cancel();
  listener_.reset();  // the endpoint shuts down on the queue: before the queue stops
  queue_.stop();
}

void HostServer::raise(const Event& event) {
  if (onEvent) onEvent(event);
}

std::string HostServer::fingerprint() const {
  std::lock_guard g(fingerprintLock_);
  return fingerprint_;
}

int64_t HostServer::inFlight() const {
  std::lock_guard g(inFlightLock_);
  return inFlight_;
}

std::optional<uint32_t> HostServer::targetDisplay() const {
  int64_t v = targetDisplay_.load();
  if (v < 0) return std::nullopt;
  return uint32_t(v);
}

void HostServer::start() {
  // The identity may wait on the secret service for its whole bound, and the caller is the main
  // thread: the identity and the listener that needs it come on the server queue.
  std::weak_ptr<HostServer> weak = weak_from_this();
  queue_.post([weak] {
    if (auto self = weak.lock()) self->listen();
  });
}

void HostServer::listen() {
  auto identity = ports_.loadIdentity ? ports_.loadIdentity() : std::nullopt;
  if (!identity) {
    raise({Event::Kind::error, 0, std::string("証明書を作れませんでした")});
    return;
  }
  {
    std::lock_guard g(fingerprintLock_);
    fingerprint_ = sha256Hex(identity->certificateDer);
  }
  int64_t configured = Settings::shared().integer("port", 0);
  if (configured == 0) {
    port_ = LH::port;
  } else if (configured >= 1 && configured <= 65535) {
    port_ = uint16_t(configured);
  } else {
    hostLog("設定の番号 " + std::to_string(configured) + " は使えないため、" + std::to_string(LH::port) + " で待ち受けます");
    port_ = LH::port;
  }
  listener_ = ports_.makeListener ? ports_.makeListener(queue_) : nullptr;
  if (!listener_) {
    raise({Event::Kind::error, 0, std::string("待ち受けに失敗: ") + "no listener"});
    return;
  }
  std::weak_ptr<HostServer> weak = weak_from_this();
  listener_->onConnection = [weak](std::shared_ptr<Connection> connection) {
    if (auto self = weak.lock()) self->accept(connection);
  };
  listener_->onFailed = [weak](const std::string& error) {
    if (auto self = weak.lock()) self->raise({Event::Kind::error, 0, "待ち受けに失敗: " + error});
  };
  if (auto error = listener_->listen(port_, *identity)) {
    raise({Event::Kind::error, 0, "待ち受けに失敗: " + *error});
    return;
  }
  uint16_t bound = listener_->port();
  if (ports_.advertise) ports_.advertise(bound);
  raise({Event::Kind::listening, bound, std::nullopt});
}

void HostServer::accept(const std::shared_ptr<Connection>& connection) {
  if (auto remote = connection->remote())
    strangerLine("接続が届きました（" + routeWord(*remote) + "・番号 " + std::to_string(remote->port) + "）");
  pending_.push_back(connection);
  Peer peer;
  peer.parser.setLimit(maxPendingFrame);
  peer.order = ++accepted_;
  peers_.insert_or_assign(std::weak_ptr<Connection>(connection), std::move(peer));
  // Unauthenticated connections are capped, and no source takes more than its share: its own
  // oldest goes first, past the cap the oldest of whoever holds the most.
  for (;;) {
    std::vector<std::string> holders;
    for (auto& p : pending_) holders.push_back(Quic::sourceOf(p->remote() ? p->remote()->ip : std::string()));
    auto place = Quic::placeToFree(holders, maxPendingPerSource, maxPending);
    if (!place) break;
    close(pending_[*place]);
  }
  std::weak_ptr<HostServer> weakSelf = weak_from_this();
  std::weak_ptr<Connection> weakConn = connection;
  connection->onData = [weakSelf, weakConn](const uint8_t* data, size_t size) {
    auto self = weakSelf.lock();
    auto conn = weakConn.lock();
    if (self && conn) self->received(conn, data, size);
  };
  connection->onEnded = [weakSelf, weakConn](std::optional<std::string> error) {
    auto self = weakSelf.lock();
    auto conn = weakConn.lock();
    if (self && conn) self->ended(conn, error);
  };
}

void HostServer::forget(std::shared_ptr<Connection> connection) {
  removePending(connection.get());
  if (auto it = peers_.find(connection); it != peers_.end()) peers_.erase(it);
}

void HostServer::close(std::shared_ptr<Connection> connection) {
  connection->closing = true;
  forget(connection);
  connection->cancel();
}

void HostServer::removePending(const Connection* connection) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->get() == connection) {
      pending_.erase(it);
      return;
    }
  }
}

void HostServer::received(const std::shared_ptr<Connection>& connection, const uint8_t* data, size_t size) {
  if (connection->closing || size == 0) return;
  if (connection == connection_) lastReceived_ = clock_.uptime();
  // The transport hands at most one receive's worth; split anything larger the same way.
  for (size_t offset = 0; offset < size; offset += kChunk) {
    auto peer = peers_.find(connection);
    if (peer == peers_.end()) return;  // already let go of
    peer->second.parser.append(data + offset, std::min(kChunk, size - offset));
    try {
      while (!connection->closing) {
        // A frame handled may have ended this connection or another one: look it up again.
        peer = peers_.find(connection);
        if (peer == peers_.end()) return;
        auto frame = peer->second.parser.next();
        if (!frame) break;
        handle(frame->type, frame->payload, connection);
      }
    } catch (const ProtocolError&) {
      forget(connection);
      endSession(connection, std::string(kMalformed));
      return;
    }
    if (connection->closing) return;
  }
}

void HostServer::ended(const std::shared_ptr<Connection>& connection, const std::optional<std::string>& error) {
  if (error && connection != connection_) strangerLine("届いた接続が途中で失敗しました（" + *error + "）");
  forget(connection);
  endSession(connection, error);
}

void HostServer::dropPending(const std::shared_ptr<Connection>& connection) { close(connection); }

void HostServer::handle(MessageType type, const Bytes& payload, const std::shared_ptr<Connection>& from) {
  if (from == connection_ && authenticated_) {
    dispatch(type, payload, from);
    return;
  }
  if (type == MessageType::hello) {
    hello(from, payload);
    return;
  }
  // Until a connection is the session, only a hello is understood.
  dropPending(from);
}

void HostServer::sendAsync(MessageType type, Bytes payload, bool counted) {
  std::weak_ptr<HostServer> weak = weak_from_this();
  queue_.post([weak, type, payload = std::move(payload), counted] {
    if (auto self = weak.lock()) self->send(type, payload, counted);
  });
}

void HostServer::send(MessageType type, const Bytes& payload, bool counted) {
  sendOnSession(type, payload, counted, nullptr);
}

bool HostServer::sendOnSession(MessageType type, const Bytes& payload, bool counted, std::function<void()> sent) {
  if (!connection_) return false;
  std::weak_ptr<HostServer> weak = weak_from_this();
  Bytes frame = Message::frame(type, payload);
  // What would wait behind the answer the client is taking now. That one is on its way whatever
  // its size; more piling up behind it means the client has stopped taking what it is sent, and
  // holding more for it only grows the host.
  const size_t draining = unsentAnswers_.empty() ? frame.size() : unsentAnswers_.begin()->second;
  if (!counted && unsent_ + frame.size() - draining > maxUnsent) {
    hostLog("iPhone が受け取っていない送信が " + std::to_string(unsent_ / 1024) + " KB たまったため、接続を閉じます");
    endSession(connection_, std::string(kBacklog));
    return false;
  }
  if (counted) {
    {
      std::lock_guard g(inFlightLock_);
      ++inFlight_;
    }
    connection_->send(std::move(frame), [weak] {
      auto self = weak.lock();
      if (!self) return;
      int64_t before;
      {
        std::lock_guard g(self->inFlightLock_);
        before = self->inFlight_;
        self->inFlight_ = std::max<int64_t>(before - 1, 0);
      }
      if (before <= 2 && self->ports_.streamer) self->ports_.streamer->refreshIfPending();
    });
    return true;
  }
  const size_t size = frame.size();
  const int64_t generation = session_.value();
  const uint64_t answer = ++answersQueued_;
  unsent_ += size;
  unsentAnswers_.emplace(answer, size);
  connection_->send(std::move(frame), [weak, size, answer, generation, sent = std::move(sent)] {
    auto self = weak.lock();
    // A completion of an earlier session's frame: the counts were reset at the adoption.
    if (!self || self->session_.value() != generation) return;
    self->unsent_ -= std::min(size, self->unsent_);
    self->unsentAnswers_.erase(answer);
    if (sent) sent();
  });
  return true;
}

void HostServer::adopt(const std::shared_ptr<Connection>& connection, const std::optional<std::string>& deviceId,
                       const std::string& name) {
  // An empty device id identifies nothing: it never makes two clients the same device.
  std::optional<std::string> id = (deviceId && !deviceId->empty()) ? deviceId : std::nullopt;
  if (connection_ && connection_ != connection) {
    // The replaced session's deferred steps (cursor stop, after-disconnect action) are skipped
    // outright: the new session owns them now. Its stream still stops with it.
    replacing_ = connection.get();
    if (id && currentDeviceId_ && *id == *currentDeviceId_) {
      endSession(connection_, std::nullopt);
    } else {
      endSession(connection_, std::nullopt, Message::frame(MessageType::takenOver, name));
    }
    replacing_ = nullptr;
  }
  currentDeviceId_ = id;
  auto remote = connection->remote();
  std::vector<std::shared_ptr<Connection>> others;
  for (auto& p : pending_)
    if (p.get() != connection.get() && p->remote() != remote) others.push_back(p);
  for (auto& other : others) close(other);
  removePending(connection.get());
  sessionOrder_ = accepted_;
  if (auto peer = peers_.find(connection); peer != peers_.end()) {
    // The session's frames may be as large as the protocol allows.
    peer->second.parser.setLimit(maxFrame);
    sessionOrder_ = peer->second.order;
  }
  connection_ = connection;
  lastReceived_ = clock_.uptime();
  session_.raise();
  byeReceived_ = false;
  unsent_ = 0;
  unsentAnswers_.clear();
  pongWaiting_ = false;
  nextPing_.reset();
  clipboardBusy_ = clipboardAgain_ = false;
  std::lock_guard g(inFlightLock_);
  inFlight_ = 0;
}

void HostServer::endSession(std::shared_ptr<Connection> connection, std::optional<std::string> reason,
                            std::optional<Bytes> finalFrame) {
  if (!connection) return;
  if (connection != connection_) {
    close(connection);
    return;
  }
  connection_.reset();
  forget(connection);
  connection->closing = true;
  if (finalFrame) {
    // Held by the completion: the server lets go of the connection just below.
    connection->send(std::move(*finalFrame), [connection] { connection->cancel(); });
  } else {
    connection->cancel();
  }
  // What the same client left waiting: its attempts accepted before this connection. One accepted
  // after it from the same address and port is a login of its own (the client back after a drop,
  // or a new socket the system gave the freed port) and stays, as does the one taking over.
  auto remote = connection->remote();
  std::vector<std::shared_ptr<Connection>> sameEndpoint;
  for (auto& p : pending_) {
    auto peer = peers_.find(p);
    if (p.get() != replacing_ && p->remote() == remote && peer != peers_.end() && peer->second.order < sessionOrder_)
      sameEndpoint.push_back(p);
  }
  for (auto& p : sameEndpoint) close(p);
  if (ports_.input) ports_.input->releaseAll();
  bool wasAuthenticated = authenticated_;
  authenticated_ = false;
  if (watchdog_) watchdog_->cancel();
  watchdog_.reset();
  // The stream ends with its session whatever follows: queued before any start of the next one.
  liveSession_ = -1;
  if (ports_.streamer) ports_.streamer->stop();

  if (replacing_) {
    if (wasAuthenticated) raise({Event::Kind::disconnected, 0, reason});
    return;
  }
  const int64_t g = session_.value();
  std::weak_ptr<HostServer> weak = weak_from_this();
  MainThread::shared().post([weak, g] {
    auto self = weak.lock();
    if (self && self->session_.value() == g && self->ports_.display) self->ports_.display->stopCursorWatch();
  });
  if (!wasAuthenticated) return;
  raise({Event::Kind::disconnected, 0, reason});
  bool bye = byeReceived_;
  AfterDisconnect action = afterDisconnect_;
  double grace = graceSeconds_;
  MainThread::shared().post([weak, g, bye, action, grace] {
    auto self = weak.lock();
    if (!self || self->session_.value() != g || !self->ports_.display) return;
    self->ports_.display->afterDisconnect(bye, action, grace);
  });
}

void HostServer::startWatchdog() {
  if (watchdog_) watchdog_->cancel();
  scheduleWatchdog(4.0);
}

void HostServer::scheduleWatchdog(double delay) {
  std::weak_ptr<HostServer> weak = weak_from_this();
  watchdog_ = queue_.after(seconds(delay), [weak] {
    auto self = weak.lock();
    if (!self || !self->watchdog_) return;
    self->scheduleWatchdog(2.0);
    self->watchdogTick();
  });
}

void HostServer::watchdogTick() {
  if (!authenticated_) return;
  double now = clock_.uptime();
  if (connection_ && now - lastReceived_ > 10.0) {
    hostLog("iPhone から10秒応答がないため、接続を閉じます");
    endSession(connection_, std::string(kSilent));
    return;
  }
  if (!ports_.streamer) return;
  double idle = now - ports_.streamer->lastCallback();
  if (idle > 3.0) {
    hostLog("画面の取得が" + std::to_string(int64_t(idle)) + "秒止まっているため、取り直します");
    ports_.streamer->setLastCallback(now);
    startStreaming(lastQuality_, lastClientLong_, lastClientShort_);
  }
}

void HostServer::pushHostState() {
  std::weak_ptr<HostServer> weak = weak_from_this();
  queue_.post([weak] {
    if (auto self = weak.lock()) self->sendHostState();
  });
}

void HostServer::sendHostState() {
  if (!authenticated_) return;
  bool locked = false;
  if (!Settings::shared().string("demoImage") && ports_.display) locked = ports_.display->lockedNow();
  sendAsync(MessageType::hostState, jsonPayload(HostState{locked}.toJson()), false);
}

void HostServer::setChoices(AfterDisconnect action, double graceSeconds) {
  afterDisconnect_ = action;
  graceSeconds_ = graceSeconds;
}

}  // namespace LH
