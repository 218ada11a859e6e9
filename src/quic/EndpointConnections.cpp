#include "quic/ServerConnection.h"

// Which connection a datagram belongs to, new handshakes taking turns, the connection map and
// the list of connections still waiting to be handed over.
namespace LH::Quic {
namespace {

// Handshakes in progress and open connections together; Initials beyond this are dropped.
constexpr size_t maxConnections = 4096;
// New handshakes wait their turn, a few per source: a source sending more only loses its own.
constexpr size_t arrivalsPerSource = 4;
constexpr size_t maxArrivals = 1024;
// Handshakes begun per turn of the queue: the connections already open get theirs in between.
constexpr size_t admitPerTurn = 4;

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

// A handshake costs far more than any packet of an open connection: new ones are begun a few at
// a time, taking turns by source, so that one source's flood neither delays the open sessions
// nor keeps another source's handshake from starting.
void Endpoint::Impl::arrive(const sockaddr_in6& from, const uint8_t* data, size_t size) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return;
  std::string source = sourceOf(from);
  auto& line = arrivals[source];
  // Dropped: the client sends its Initial again.
  if (line.size() >= arrivalsPerSource || arrivalCount >= maxArrivals) {
    if (line.empty()) arrivals.erase(source);
    return;
  }
  if (line.empty()) arrivalTurns.push_back(source);
  line.push_back({from, Bytes(data, data + size)});
  ++arrivalCount;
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
  for (size_t n = 0; n < admitPerTurn && !arrivalTurns.empty() && !stopped; ++n) {
    std::string source = std::move(arrivalTurns.front());
    arrivalTurns.pop_front();
    auto line = arrivals.find(source);
    Arrival a = std::move(line->second.front());
    line->second.pop_front();
    --arrivalCount;
    if (line->second.empty()) arrivals.erase(line);
    else arrivalTurns.push_back(std::move(source));
    // A second Initial of a connection begun meanwhile belongs to it.
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, a.datagram.data(), a.datagram.size(), cidLength) != 0) continue;
    if (auto it = ids.find(key(vc.dcid, vc.dcidlen)); it != ids.end()) {
      it->second->onPacket(a.from, a.datagram.data(), a.datagram.size());
      afterReads();
    } else {
      accept(a.from, a.datagram.data(), a.datagram.size());
    }
  }
  if (!arrivalTurns.empty() && !stopped) scheduleAdmission();
}

void Endpoint::Impl::accept(const sockaddr_in6& from, const uint8_t* data, size_t size) {
  if (live.size() >= maxConnections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, size) != 0) return;
  auto c = std::make_shared<ServerConnection>(*this, from);
  live.emplace(c.get(), c);
  if (!c->start(hd)) {
    remove(c.get());
    return;
  }
  c->onPacket(from, data, size);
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
  // Handshakes that keep quiet must never fill the table, and no source may take more than its
  // share of it: its own oldest makes room first, then the oldest of whoever holds the most.
  for (;;) {
    std::vector<std::string> holders;
    for (auto* c : waiting) holders.push_back(c->source);
    auto place = placeToFree(holders, Endpoint::maxWaitingPerSource, Endpoint::maxWaiting);
    if (!place) break;
    auto* chosen = waiting[*place];
    waiting.erase(waiting.begin() + long(*place));
    if (auto it = live.find(chosen); it != live.end()) {
      auto keep = it->second;
      keep->refuse("too many connections waiting");
    }
  }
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
  std::erase(waiting, connection);
  keep->state = ServerConnection::State::gone;
  keep->timer.cancel();
  live.erase(it);
}

}  // namespace LH::Quic
