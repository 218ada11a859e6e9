#include "quic/ServerConnection.h"

// Which connection a datagram belongs to, new handshakes taking turns, the connection map and
// the list of connections still waiting to be handed over.
namespace LH::Quic {
namespace {

// Handshakes in progress and open connections together; Initials beyond this are dropped.
constexpr size_t maxConnections = Endpoint::maxWaiting + 1024;
// New handshakes wait their turn, a few per source: a source sending more only loses its own
// (and is asked to prove its address).
constexpr size_t arrivalsPerSource = 4;
// Each line of first packets holds at most this many bytes (each packet at most maxFirstDatagram).
constexpr size_t maxArrivalBytes = 2u << 20;
// Handshakes begun per turn of the queue: the connections already open get theirs in between.
constexpr size_t admitPerTurn = 4;
// Past this many new first packets a second, or with a table half full, addresses are checked
// with a Retry; and for a while after, so that a flood in bursts meets it too.
constexpr size_t busyFirstPacketsPerSecond = 1000;
constexpr uint64_t busyHold = 5 * NGTCP2_SECONDS;
// While first packets pour in, the Retries a source gets a second: a client needs one (and one
// more per lost Initial); past this its first packets are dropped unanswered, so that a flood
// from a limited set of addresses costs a lookup per packet, not an answer.
constexpr size_t retriesPerSourcePerSecond = 8;
// How long a Retry token stays good: a client answers a Retry within one round trip.
constexpr uint64_t retryTokenLifetime = 10 * NGTCP2_SECONDS;

}  // namespace

void Endpoint::Impl::afterReads() {
  auto touched = std::move(dirty);
  dirty.clear();
  for (auto& c : touched) {
    c->dirty = false;
    if (c->state == ServerConnection::State::open || c->state == ServerConnection::State::finishing) c->afterEvent();
  }
}

void Endpoint::Impl::onDatagram(const sockaddr_in6& from, const uint8_t* data, size_t size) {
  // STUN first: a reply without attributes is 20 bytes, under the smallest QUIC packet.
  if (looksLikeStun(data, size)) {
    if (stunWaiter) stunWaiter(fromSockaddr(reinterpret_cast<const sockaddr*>(&from)), Bytes(data, data + size));
    return;
  }
  if (size < minDatagram) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, cidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    sendVersionNegotiation(vc, from, size);
    return;
  }
  if (rv != 0) return;
  auto it = ids.find(key(vc.dcid, vc.dcidlen));
  if (it != ids.end()) {
    it->second->onPacket(from, data, size);
    return;
  }
  if (data[0] & 0x80) arrive(from, data, size);
}

std::string Endpoint::Impl::shareOf(const sockaddr_in6& from, std::optional<Address>* relayed) {
  // The relay's flows reach us over loopback; nothing else is worth asking about.
  const bool loopback = IN6_IS_ADDR_V4MAPPED(&from.sin6_addr) ? from.sin6_addr.s6_addr[12] == 127
                                                              : bool(IN6_IS_ADDR_LOOPBACK(&from.sin6_addr));
  if (relayedPeer && loopback) {
    if (auto peer = relayedPeer(fromSockaddr(reinterpret_cast<const sockaddr*>(&from)))) {
      std::string source = sourceOf(peer->ip);
      *relayed = std::move(peer);
      return source;
    }
  }
  return sourceOf(from);
}

bool Endpoint::Impl::busy(uint64_t now) {
  uint64_t second = now / NGTCP2_SECONDS;
  if (second != rateSecond) {
    rateLastSecond = second == rateSecond + 1 ? rateThisSecond : 0;
    rateThisSecond = 0;
    rateSecond = second;
  }
  ++rateThisSecond;
  if (rateThisSecond > busyFirstPacketsPerSecond || rateLastSecond > busyFirstPacketsPerSecond ||
      waiting.size() > Endpoint::maxWaiting / 2 || lines[0].bytes > maxArrivalBytes / 2)
    busyUntil = now + busyHold;
  return now < busyUntil;
}

bool Endpoint::Impl::retryAllowed(const std::string& source, uint64_t now) {
  // Counted per whole second; the map holds only this second's sources.
  uint64_t second = now / NGTCP2_SECONDS;
  if (second != retrySecond) {
    retriesBySource.clear();
    retrySecond = second;
  }
  return ++retriesBySource[source] <= retriesPerSourcePerSecond;
}

// A Retry keeps nothing: the token carries what the next Initial needs, bound to the address it
// was sent to, so only a client that receives there can use it.
void Endpoint::Impl::sendRetry(const sockaddr_in6& from, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = cidLength;
  newConnectionId(scid.data, cidLength);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenLength = ngtcp2_crypto_generate_retry_token(
      token, tokenSecret, sizeof tokenSecret, hd.version, reinterpret_cast<const ngtcp2_sockaddr*>(&from), sizeof from,
      &scid, &hd.dcid, timestamp());
  if (tokenLength < 0) return;
  uint8_t out[256];
  ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &scid, &hd.dcid, token, size_t(tokenLength));
  if (n <= 0) return;
  ++counts.retries;
  sendBatch(reinterpret_cast<const sockaddr*>(&from), sizeof from, out, size_t(n), size_t(n));
}

// A handshake costs far more than any packet of an open connection: new ones are begun a few at
// a time, taking turns by source, so that one source's flood neither delays the open sessions
// nor keeps another source's handshake from starting.
void Endpoint::Impl::arrive(const sockaddr_in6& from, const uint8_t* data, size_t size) {
  // A client's first datagram fits a path's MTU (and is at least 1200 bytes: ngtcp2_accept).
  if (size > Endpoint::maxFirstDatagram) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  const uint64_t now = timestamp();
  Arrival a{from, {}, {}, {}, false, {}};
  if (hd.token.len && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // A token that does not check out (forged, replayed from elsewhere, stale) starts nothing.
    if (ngtcp2_crypto_verify_retry_token(&a.originalDcid, hd.token.base, hd.token.len, tokenSecret,
                                         sizeof tokenSecret, hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(&from), sizeof from, &hd.dcid,
                                         retryTokenLifetime, now) != 0)
      return;
    a.validated = true;
  }
  a.source = shareOf(from, &a.relayed);
  auto& line = lines[a.validated ? 1 : 0];
  auto found = line.bySource.find(a.source);
  const size_t held = found == line.bySource.end() ? 0 : found->second.size();
  if (!a.validated) {
    const bool loaded = busy(now);
    if (options.validation == Options::Validation::always ||
        (options.validation == Options::Validation::underLoad && (loaded || held >= arrivalsPerSource))) {
      if (!loaded || retryAllowed(a.source, now)) sendRetry(from, hd);
      return;
    }
  }
  // Dropped: the client sends its Initial again.
  if (held >= arrivalsPerSource || line.bytes + size > maxArrivalBytes) return;
  a.datagram.assign(data, data + size);
  if (held == 0) line.turns.push_back(a.source);
  auto& queued = line.bySource[a.source];
  queued.push_back(std::move(a));
  ++line.count;
  line.bytes += size;
  scheduleAdmission();
}

void Endpoint::Impl::scheduleAdmission() {
  if (admissionScheduled) return;
  admissionScheduled = true;
  queue.post([weak = weak_from_this()] {
    auto s = weak.lock();
    if (!s) return;
    s->admissionScheduled = false;
    s->admit();
  });
}

void Endpoint::Impl::admit() {
  for (size_t n = 0; n < admitPerTurn && !stopped; ++n) {
    auto& line = lines[1].turns.empty() ? lines[0] : lines[1];
    if (line.turns.empty()) break;
    std::string source = std::move(line.turns.front());
    line.turns.pop_front();
    auto queued = line.bySource.find(source);
    Arrival a = std::move(queued->second.front());
    queued->second.pop_front();
    --line.count;
    line.bytes -= a.datagram.size();
    if (queued->second.empty()) line.bySource.erase(queued);
    else line.turns.push_back(std::move(source));
    // A second Initial of a connection begun meanwhile belongs to it.
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, a.datagram.data(), a.datagram.size(), cidLength) != 0) continue;
    if (auto it = ids.find(key(vc.dcid, vc.dcidlen)); it != ids.end()) {
      it->second->onPacket(a.from, a.datagram.data(), a.datagram.size());
      afterReads();
    } else {
      accept(a);
    }
  }
  if ((!lines[0].turns.empty() || !lines[1].turns.empty()) && !stopped) scheduleAdmission();
}

void Endpoint::Impl::accept(const Arrival& a) {
  if (live.size() >= maxConnections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, a.datagram.data(), a.datagram.size()) != 0) return;
  auto c = std::make_shared<ServerConnection>(*this, a.from, a.source, a.relayed);
  live.emplace(c.get(), c);
  if (!c->start(hd, a.validated ? &a.originalDcid : nullptr)) {
    remove(c.get());
    return;
  }
  c->onPacket(a.from, a.datagram.data(), a.datagram.size());
  if (c->dirty) {
    c->dirty = false;
    std::erase(dirty, c);
    if (c->state == ServerConnection::State::open) c->afterEvent();
  }
  // An Initial that opened no handshake (it did not decrypt) leaves nothing worth keeping:
  // forget it now instead of holding it until the handshake times out.
  if (c->state == ServerConnection::State::open && !c->decrypted) remove(c.get());
  if (c->state == ServerConnection::State::open && !c->announced) wait(c.get());
}

void Endpoint::Impl::wait(ServerConnection* connection) {
  waiting.push_back(connection);
  connection->waiting = true;
  auto free = [&](ServerConnection* chosen) {
    unwait(chosen);
    ++counts.refusedWaiting;
    if (auto it = live.find(chosen); it != live.end()) {
      auto keep = it->second;
      keep->refuse("too many connections waiting");
    }
  };
  // No source takes more than its share: its own oldest makes room.
  if (++waitingBySource[connection->source] > Endpoint::maxWaitingPerSource) {
    for (auto* c : waiting) {
      if (c->source == connection->source) {
        free(c);
        break;
      }
    }
  }
  // Handshakes that keep quiet must never fill the table: past it, a place of whoever holds the
  // most goes. Among sources holding as many, a client that has just finished its handshake and
  // is about to send is spared; the share comes first, or a churner finishing handshakes by the
  // hundred would be spared while a real client still in its handshake goes.
  const uint64_t now = timestamp();
  const uint64_t grace = uint64_t(std::chrono::nanoseconds(Endpoint::helloGrace).count());
  while (waiting.size() > Endpoint::maxWaiting) {
    ServerConnection* chosen = nullptr;
    bool chosenSpared = true;
    size_t chosenHeld = 0;
    for (auto* c : waiting) {
      const bool spared = c->handshakeDoneAt && now - c->handshakeDoneAt < grace;
      const size_t held = waitingBySource[c->source];
      if (!chosen || held > chosenHeld || (held == chosenHeld && chosenSpared && !spared)) {
        chosen = c;
        chosenSpared = spared;
        chosenHeld = held;
      }
    }
    free(chosen);
  }
}

void Endpoint::Impl::unwait(ServerConnection* connection) {
  if (!connection->waiting) return;
  connection->waiting = false;
  std::erase(waiting, connection);
  auto it = waitingBySource.find(connection->source);
  if (it != waitingBySource.end() && --it->second == 0) waitingBySource.erase(it);
}

void Endpoint::Impl::sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr_in6& from, size_t size) {
  // Only for datagrams as large as an Initial must be: no amplification.
  if (size < 1200) return;
  uint8_t out[maxPacket];
  uint8_t unused = 0;
  randomFill(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
  if (n > 0) sendBatch(reinterpret_cast<const sockaddr*>(&from), sizeof from, out, size_t(n), size_t(n));
}

void Endpoint::Impl::remove(ServerConnection* connection) {
  auto it = live.find(connection);
  if (it == live.end()) return;
  auto keep = it->second;
  for (const auto& k : keep->ids) {
    auto found = ids.find(k);
    if (found != ids.end() && found->second == connection) ids.erase(found);
  }
  keep->ids.clear();
  unwait(connection);
  keep->state = ServerConnection::State::gone;
  keep->timer.cancel();
  live.erase(it);
}

}  // namespace LH::Quic
