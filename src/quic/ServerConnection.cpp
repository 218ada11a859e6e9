/*
 * Runs one server-side QUIC connection on ngtcp2 and GnuTLS inside the shared endpoint. start
 * creates the connection and registers its IDs in the endpoint's map. onPacket feeds each datagram
 * to ngtcp2 and marks the connection dirty, so that afterEvent later delivers received bytes,
 * writes packets and rearms the timer. The user gets a StreamHandle once the single client stream
 * shows data, its end or an error. A connection ends through finishing, closing, draining or
 * removal: one never handed over is removed at once, and others linger three PTOs before the
 * endpoint forgets them.
 */
#include "quic/ServerConnection.h"

#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "quic/Tls.h"

namespace LH::Quic {
namespace {

// The largest slice handed to onData at once. Each slice also reopens that many bytes of stream
// and connection flow control.
constexpr size_t chunkLimit = 65536;
// How long a cancelled stream may spend finishing before onTimer closes the connection outright.
constexpr uint64_t gracefulWait = 3 * NGTCP2_SECONDS;
// After a graceful end is acknowledged the client may not have read it yet, and some clients
// drop what they have not read once the connection closes: it gets this long to close itself.
constexpr uint64_t lingerAfterAck = 1 * NGTCP2_SECONDS;

// What the peer's CONNECTION_CLOSE says, for the user: nothing when it closed without an error.
std::optional<std::string> closeDescription(const ngtcp2_connection_close_error& e) {
  // A zero code of either kind is a normal close. Any other code is shown in hex (error_code 266
  // gives "0x10a"), followed by the peer's reason, escaped.
  if (e.error_code == 0 && (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ||
                            e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT))
    return std::nullopt;
  char code[32];
  std::snprintf(code, sizeof code, "0x%llx", static_cast<unsigned long long>(e.error_code));
  std::string text = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                         ? "iPhone がエラーで接続を閉じました（コード "
                         : "iPhone が通信の誤りで接続を閉じました（コード ";
  text += code;
  if (e.reasonlen) text += ": " + escaped(std::string_view(reinterpret_cast<const char*>(e.reason), e.reasonlen));
  return text + "）";
}

// TLS callbacks reach the ngtcp2 connection through the ref set in start, whose user_data is this
// connection.
ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<ServerConnection*>(ref->user_data)->conn; }

}  // namespace

// ServerConnection ---------------------------------------------------------------------------

bool ServerConnection::start(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* originalDcid) {
  // Our own connection ID: random, with byte 3 kept off the value that newConnectionId avoids.
  ngtcp2_cid scid;
  scid.datalen = cidLength;
  newConnectionId(scid.data, cidLength);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  // Without shaping switched off ngtcp2 keeps datagrams at 1200 bytes.
  settings.max_tx_udp_payload_size = maxPacket;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
  // Receiver auto-tuning may grow the windows up to these.
  settings.max_stream_window = 16 * 1024 * 1024;
  settings.max_window = 24 * 1024 * 1024;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Flow control windows start at 4 MiB per stream and 8 MiB for the connection. The client may
  // open only one bidirectional stream and no unidirectional ones.
  params.initial_max_stream_data_bidi_local = 4 * 1024 * 1024;
  params.initial_max_stream_data_bidi_remote = 4 * 1024 * 1024;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = 8 * 1024 * 1024;
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = 15 * NGTCP2_SECONDS;
  params.max_udp_payload_size = maxPacket;
  params.stateless_reset_token_present = 1;
  randomFill(params.stateless_reset_token, sizeof params.stateless_reset_token);
  // After a Retry, the parameters must name the client's first DCID and the Retry's SCID, which is
  // the DCID this Initial carries. ngtcp2 also gets the token to check.
  if (originalDcid) {
    params.original_dcid = *originalDcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }

  // Built once and shared by every connection; the callbacks find their connection through the
  // user data, which is this.
  static const ngtcp2_callbacks callbacks = serverCallbacks();
  ngtcp2_path p = path(remoteAddress);
  if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &p, hd.version, &callbacks, &settings, &params, nullptr,
                             this) != 0) {
    conn = nullptr;
    return false;
  }

  if (!makeServerSession(tls, ep.credentials)) return false;
  ref.get_conn = connectionOf;
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  ngtcp2_conn_set_tls_native_handle(conn, tls);

  addId(scid.data, scid.datalen);
  // Until the client switches to our ID its Initials carry the one it made up.
  addId(hd.dcid.data, hd.dcid.datalen);
  return true;
}

void ServerConnection::addId(const uint8_t* data, size_t size) {
  // An ID already mapped to another connection is not taken over, and ids lists only the IDs this
  // connection owns in the map.
  std::string k = key(data, size);
  if (ep.ids.emplace(k, this).second) ids.push_back(std::move(k));
}

void ServerConnection::removeId(const uint8_t* data, size_t size) {
  std::string k = key(data, size);
  auto it = ep.ids.find(k);
  // The map entry is erased only if it still points here, so an ID held by another connection
  // stays.
  if (it != ep.ids.end() && it->second == this) ep.ids.erase(it);
  std::erase(ids, k);
}

void ServerConnection::onPacket(const sockaddr_in6& from, const uint8_t* data, size_t size) {
  // Held so that a handler or ep.remove called below cannot destroy this connection before the
  // method returns.
  auto keep = shared_from_this();
  // A draining connection sends nothing, so its packets are ignored.
  if (state == State::draining || state == State::gone) return;
  if (state == State::closing) {
    // Answer a peer that missed our CONNECTION_CLOSE, a few times at most.
    if (!closePacket.empty() && closeRepeats++ < 8)
      ep.sendBatch(reinterpret_cast<const sockaddr*>(&from), sizeof from, closePacket.data(), closePacket.size(),
                   closePacket.size());
    return;
  }
  ngtcp2_path p = path(from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, size, timestamp());
  if (rv != 0) {
    handleError(rv);
    return;
  }
  // Delivery, writing and the timer wait until the socket has no more datagrams waiting, so a
  // run of ACKs costs one write pass.
  if (!dirty) {
    dirty = true;
    ep.dirty.push_back(keep);
  }
}

void ServerConnection::afterEvent() {
  auto keep = shared_from_this();
  deliver();
  writeLoop();
  // A graceful end counts as acknowledged once the FIN was written and every byte acked. finAcked
  // makes sure the linger deadline is set only once.
  if (state == State::finishing && finWritten && sendBuffer.allAcked() && !finAcked) {
    finAcked = true;
    finishDeadline = timestamp() + lingerAfterAck;
  }
  armTimer();
}

void ServerConnection::deliver() {
  if (state != State::open) return;
  if (!announced) {
    // The handle is made only once the stream exists and has something to report. Until then the
    // connection stays on the endpoint's waiting list, which unwait leaves.
    if (streamId < 0 || (inbox.empty() && !peerFinished && !streamError)) return;
    announced = true;
    ep.unwait(this);
    sockaddr_in6 remote = remoteAddress;
    // The current path's remote address is preferred over the address the connection started from.
    if (auto* p = ngtcp2_conn_get_path(conn)) std::memcpy(&remote, p->remote.addr, std::min<size_t>(p->remote.addrlen, sizeof remote));
    handle = std::make_shared<StreamHandle>(ep.queue, weak_from_this(), fromSockaddr(reinterpret_cast<sockaddr*>(&remote)),
                                            relayed);
    if (ep.onConnection) ep.onConnection(handle);
    // The user's handler may already have cancelled or closed the connection.
    if (state != State::open) return;
  }
  // Delivery pauses while no onData handler is set. With inboxStart 0, an inbox of 150000 bytes
  // goes out as slices of 65536, 65536 and 18928 bytes.
  while (inboxStart < inbox.size() && state == State::open && handle->onData) {
    size_t n = std::min(chunkLimit, inbox.size() - inboxStart);
    // A copy: the handler may send or cancel, and the inbox must not move under it.
    Bytes chunk(inbox.begin() + inboxStart, inbox.begin() + inboxStart + n);
    inboxStart += n;
    handle->onData(chunk.data(), chunk.size());
    if (state == State::gone) return;
    // Credit returns only after the handler has taken the bytes, so a reader that is not yet set
    // holds back the peer.
    ngtcp2_conn_extend_max_stream_offset(conn, streamId, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }
  if (inboxStart >= inbox.size()) {
    inbox.clear();
    inboxStart = 0;
  }
  if (state != State::open) return;
  // The peer's end is reported only after every buffered byte has been delivered.
  if (streamError) fireClosed(streamError);
  else if (peerFinished && inbox.empty()) fireClosed(std::nullopt);
}

void ServerConnection::account(ngtcp2_ssize written, uint32_t flags, std::vector<Connection::Completion>& done) {
  if (written < 0) return;
  sendBuffer.wrote(uint64_t(written), done);
  // The FIN counts as written only when ngtcp2 took the FIN flag with no stream bytes left unsent.
  if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && sendBuffer.unsentBytes() == 0) finWritten = true;
}

void ServerConnection::writeLoop() {
  if (state != State::open && state != State::finishing) return;
  if (ep.blocked) return;  // resumed once the socket drains
  auto keep = shared_from_this();
  std::vector<Connection::Completion> done;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn, &stat);
  // ngtcp2 0.12 paces with a 333 ms RTT guess until it has a sample, holding back the second
  // flight of the handshake; pace only once a real RTT is known.
  const bool paced = stat.first_rtt_sample_ts != UINT64_MAX;
  // With a send quantum ten times maxPacket, ten packets go out per pass. A quantum below
  // maxPacket still allows one.
  size_t limit = paced ? std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn) / maxPacket) : SIZE_MAX;
  // Without GSO, each datagram is a send of its own.
  const size_t batchLimit = ep.gso ? gsoSegments : 1;
  uint8_t* buf = ep.sendBuffer.data();
  size_t used = 0, segment = 0, count = 0, inBatch = 0;
  uint64_t ts = timestamp();
  bool stalled = false;

  auto flush = [&]() {
    if (used == 0) return;
    const auto* to = reinterpret_cast<const sockaddr*>(ps.path.remote.addr);
    if (!ep.sendBatch(to, ps.path.remote.addrlen, buf, used, segment)) stalled = true;
    used = segment = inBatch = 0;
  };

  bool streamBlocked = false;
  for (;;) {
    ngtcp2_vec vec[16];
    size_t nv = 0;
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // Once the stream is blocked by flow control or shut for writing, later calls carry only ACKs
    // and control frames (sid -1).
    if (streamId >= 0 && !streamBlocked) {
      nv = sendBuffer.unsent(vec, 16);
      uint64_t offered = 0;
      for (size_t i = 0; i < nv; ++i) offered += vec[i].len;
      // The FIN rides along only when the vectors cover every unsent byte. With more than 16
      // chunks pending, it waits for a later packet.
      if (finQueued && !finWritten && offered == sendBuffer.unsentBytes()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      if (nv || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) sid = streamId;
    }
    ngtcp2_ssize written = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + used, maxPacket, &written, flags, sid,
                                               vec, nv, ts);
    if (n < 0) {
      // The packet still has room, so the stream bytes written are counted and the same packet is
      // filled further.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account(written, flags, done);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        streamBlocked = true;
        continue;
      }
      // On any other error, the packets built so far are sent and the due completions fired before
      // the connection is closed.
      flush();
      for (auto& d : done) d();
      handleError(int(n));
      return;
    }
    account(written, flags, done);
    if (n == 0) break;
    if (inBatch > 0 && size_t(n) > segment) {
      // A datagram longer than the batch's segments starts a batch of its own.
      Bytes packet(buf + used, buf + used + n);
      flush();
      std::memcpy(buf, packet.data(), packet.size());
    }
    if (inBatch == 0) segment = size_t(n);
    used += size_t(n);
    ++inBatch;
    ++count;
    // A shorter datagram must end its batch, and so must a full one. Segments of 1232, 1232 and
    // 900 bytes go out as one send of 3364 bytes.
    if (size_t(n) < segment || inBatch >= batchLimit) flush();
    if (stalled || count >= limit) break;
  }
  flush();
  // Records when this quantum went out, so that ngtcp2 paces the next one from it.
  if (paced) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // One send quantum per pass; the next pass runs after whatever else is waiting on the queue
  // (ACKs among it), rather than after the timer.
  if (count >= limit && !stalled) scheduleWrite();
  // Completions run after every packet of the pass is sent, so a completion that calls send only
  // queues more bytes.
  for (auto& d : done) d();
}

void ServerConnection::armTimer() {
  if (state == State::gone) return;
  uint64_t expiry = ngtcp2_conn_get_expiry(conn);
  // The finishing deadline and the stream deadline join ngtcp2's expiry, and the earliest wins.
  if (state == State::finishing) expiry = std::min(expiry, finishDeadline);
  if (!announced) expiry = std::min(expiry, streamDeadline);
  if (state == State::closing || state == State::draining) return;  // removal timer already set
  // An unchanged time is not rearmed. The handler sets armedExpiry to 0 so that the next armTimer
  // always rearms.
  if (expiry == armedExpiry) return;
  armedExpiry = expiry;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(toTimePoint(expiry));
  timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    // A cancelled or replaced wait reports an error and is ignored.
    if (ec) return;
    if (auto c = weak.lock()) {
      c->armedExpiry = 0;
      c->onTimer();
    }
  });
}

void ServerConnection::onTimer() {
  auto keep = shared_from_this();
  if (state == State::closing || state == State::draining || state == State::gone) return;
  uint64_t now = timestamp();
  // Our own deadlines are checked before ngtcp2's: a finishing connection past its deadline closes
  // without error, and one with no stream in time is refused.
  if (state == State::finishing && now >= finishDeadline) {
    ngtcp2_connection_close_error none;
    ngtcp2_connection_close_error_default(&none);
    closeWith(none, std::nullopt);
    return;
  }
  if (!announced && now >= streamDeadline) {
    refuse("no stream in time");
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, now);
  if (rv != 0) {
    handleError(rv);
    return;
  }
  writeLoop();
  armTimer();
}

void ServerConnection::scheduleWrite() {
  if (writeScheduled) return;
  writeScheduled = true;
  // Any number of sends before the posted task runs share one pass.
  ep.queue.post([weak = weak_from_this()] {
    auto c = weak.lock();
    if (!c) return;
    c->writeScheduled = false;
    if (c->state == State::open || c->state == State::finishing) c->afterEvent();
  });
}

void ServerConnection::send(Bytes bytes, Connection::Completion completion) {
  // After close or a queued FIN, the bytes are dropped but the completion still runs, posted to
  // the queue. Empty sends complete the same way.
  if (state != State::open || finQueued) {
    if (completion) ep.queue.post(std::move(completion));
    return;
  }
  if (bytes.empty()) {
    if (completion) ep.queue.post(std::move(completion));
    return;
  }
  sendBuffer.push(std::move(bytes), std::move(completion));
  scheduleWrite();
}

void ServerConnection::cancel() {
  if (state != State::open) return;
  // The user's closed handler is due first. The stream then finishes gracefully: the FIN goes
  // after pending data, unread input is dropped, and gracefulWait bounds the wait.
  fireClosed(std::nullopt);
  state = State::finishing;
  finQueued = true;
  finishDeadline = timestamp() + gracefulWait;
  inbox.clear();
  inboxStart = 0;
  scheduleWrite();
}

void ServerConnection::handleError(int rv) {
  switch (rv) {
    // These end without a close packet: draining stays silent, while timeouts and dropped
    // connections are removed at once with a message for the user.
    case NGTCP2_ERR_DRAINING:
      enterDraining();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      finish("iPhone から15秒間何も届かないため、接続が切れました");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish("接続の準備が時間内に終わりませんでした");
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish("接続が途中で失われました");
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error error;
  // A TLS failure closes with its TLS alert as a transport error; other library errors close with
  // their mapped code.
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
  closeWith(error, std::string("通信に失敗しました（") + ngtcp2_strerror(rv) + "）");
}

void ServerConnection::refuse(std::string_view why) {
  ngtcp2_connection_close_error error;
  // Sent as CONNECTION_REFUSED with why as the reason phrase; the user gets no message.
  ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED,
                                                    reinterpret_cast<const uint8_t*>(why.data()), why.size());
  closeWith(error, std::nullopt);
}

void ServerConnection::closeWith(const ngtcp2_connection_close_error& error, std::optional<std::string> reason) {
  if (state == State::closing || state == State::draining || state == State::gone) return;
  auto keep = shared_from_this();
  // A handshake that never produced keys has nothing to close: drop it.
  if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
    // The close packet is kept so that onPacket can answer peers that keep sending while closing.
    closePacket.resize(maxPacket);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, closePacket.data(), closePacket.size(),
                                                       &error, timestamp());
    if (n > 0) {
      closePacket.resize(size_t(n));
      ep.sendBatch(reinterpret_cast<const sockaddr*>(ps.path.remote.addr), ps.path.remote.addrlen, closePacket.data(),
                   closePacket.size(), closePacket.size());
    } else {
      closePacket.clear();
    }
  }
  // Nobody was told of a connection never handed over: forget it at once, so that closing
  // handshakes can never crowd the table.
  if (!announced) {
    ep.remove(this);
    return;
  }
  state = State::closing;
  endStream(std::move(reason));
  // Kept for three PTOs to answer late packets, then forgotten.
  timer.expires_at(toTimePoint(timestamp() + 3 * ngtcp2_conn_get_pto(conn)));
  timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->ep.remove(c.get());
  });
}

void ServerConnection::enterDraining() {
  if (state == State::closing || state == State::draining || state == State::gone) return;
  auto keep = shared_from_this();
  if (!announced) {
    ep.remove(this);
    return;
  }
  ngtcp2_connection_close_error error;
  // The reason comes from the peer's CONNECTION_CLOSE, as closeDescription reads it.
  ngtcp2_conn_get_connection_close_error(conn, &error);
  auto reason = closeDescription(error);
  state = State::draining;
  endStream(reason);
  timer.expires_at(toTimePoint(timestamp() + 3 * ngtcp2_conn_get_pto(conn)));
  timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->ep.remove(c.get());
  });
}

void ServerConnection::finish(std::optional<std::string> reason) {
  auto keep = shared_from_this();
  endStream(std::move(reason));
  // No closing period here: the connection is removed right after its stream ends.
  ep.remove(this);
}

void ServerConnection::endStream(std::optional<std::string> reason) {
  // Data still waiting in the inbox was delivered in order before; a close comes after it.
  fireClosed(std::move(reason));
  std::vector<Connection::Completion> done;
  sendBuffer.abandon(done);
  // The completions of abandoned sends are posted, so that they run after the current close path
  // returns.
  if (!done.empty()) {
    ep.queue.post([done = std::move(done)] {
      for (auto& d : done) d();
    });
  }
}

void ServerConnection::fireClosed(std::optional<std::string> reason) {
  // Fires at most once, and never for a connection the user was not given.
  if (closedFired || !announced) return;
  closedFired = true;
  auto h = handle;
  ep.queue.post([h, reason = std::move(reason)] {
    // Both handlers are cleared before the call, so no data reaches a closed stream and the closed
    // handler runs only once.
    auto handler = std::move(h->onClosed);
    h->onClosed = nullptr;
    h->onData = nullptr;
    if (handler) handler(reason);
  });
}

void StreamHandle::send(Bytes bytes, Completion completion) {
  // When the connection is gone, the completion still runs, posted to the queue.
  if (auto c = owner_.lock()) {
    c->send(std::move(bytes), std::move(completion));
  } else if (completion) {
    queue_.post(std::move(completion));
  }
}

void StreamHandle::setOnData(std::function<void(const uint8_t*, size_t)> handler) {
  onData = std::move(handler);
  // Bytes that came before there was a reader go out on the next pass.
  if (auto c = owner_.lock()) c->scheduleWrite();
}

void StreamHandle::cancel() {
  if (auto c = owner_.lock()) c->cancel();
}

}  // namespace LH::Quic
