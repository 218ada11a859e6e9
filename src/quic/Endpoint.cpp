#include "quic/Endpoint.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "base/Log.h"
#include "base/SerialQueue.h"
#include "quic/SendBuffer.h"
#include "quic/SourceShare.h"

namespace LH::Quic {
namespace {

constexpr size_t cidLength = 18;
constexpr size_t chunkLimit = 65536;
// Handshakes in progress and open connections together; Initials beyond this are dropped.
constexpr size_t maxConnections = 4096;
// New handshakes wait their turn, a few per source: a source sending more only loses its own.
constexpr size_t arrivalsPerSource = 4;
constexpr size_t maxArrivals = 1024;
// Handshakes begun per turn of the queue: the connections already open get theirs in between.
constexpr size_t admitPerTurn = 4;
// Datagrams per GSO send: 40 × 1232 stays under the 64 KiB a UDP send can carry.
constexpr size_t gsoSegments = 40;
constexpr uint64_t gracefulWait = 3 * NGTCP2_SECONDS;
constexpr const char* tlsPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr std::string_view alpn = "lh1";

std::string key(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

void randomFill(uint8_t* dest, size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, size); }

// Byte 3 of an ID is byte 4 of a short-header packet: never 0x21, so no packet of ours can carry
// the STUN cookie where the demultiplexer looks for it.
void newConnectionId(uint8_t* dest, size_t size) {
  randomFill(dest, size);
  if (size > 3 && dest[3] == 0x21) dest[3] = 0x22;
}

asio::steady_timer::time_point toTimePoint(uint64_t ts) {
  return asio::steady_timer::time_point(std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::nanoseconds(ts)));
}

// What the peer's CONNECTION_CLOSE says, for the user: nothing when it closed without an error.
std::optional<std::string> closeDescription(const ngtcp2_connection_close_error& e) {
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

}  // namespace

class ServerConnection;

class Endpoint::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(SerialQueue& queue, Options options) : queue(queue), socket(queue.context()), options(std::move(options)) {}
  ~Impl() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }

  std::optional<std::string> listen(uint16_t port);
  void shutdown();
  void startReading();
  void readAvailable();
  void fail(const std::string& error);
  void onDatagram(const sockaddr_in6& from, const uint8_t* data, size_t size);
  void arrive(const sockaddr_in6& from, const uint8_t* data, size_t size);
  void scheduleAdmission();
  void admit();
  void accept(const sockaddr_in6& from, const uint8_t* data, size_t size);
  void afterReads();
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr_in6& from, size_t size);
  // False when the socket is full: the rest is kept and sent first once it drains.
  bool sendBatch(const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t size, size_t segment);
  void waitWritable();
  void remove(ServerConnection* connection);
  void wait(ServerConnection* connection);

  SerialQueue& queue;
  asio::ip::udp::socket socket;
  Options options;
  gnutls_certificate_credentials_t credentials = nullptr;
  bool gso = false;
  sockaddr_in6 local{};
  std::atomic<uint16_t> boundPort{0};
  std::function<void(std::shared_ptr<Connection>)> onConnection;
  std::function<void(const Address&, const Bytes&)> stunWaiter;
  std::function<void(const std::string&)> onFailed;
  bool failed = false;
  std::unordered_map<ServerConnection*, std::shared_ptr<ServerConnection>> live;
  std::unordered_map<std::string, ServerConnection*> ids;
  // Connections not yet handed over, oldest first.
  std::deque<ServerConnection*> waiting;
  // Initials of new connections not yet begun, per source, and the sources in turn.
  struct Arrival {
    sockaddr_in6 from;
    Bytes datagram;
  };
  std::unordered_map<std::string, std::deque<Arrival>> arrivals;
  std::deque<std::string> arrivalTurns;
  size_t arrivalCount = 0;
  bool admissionScheduled = false;
  std::vector<uint8_t> receiveBuffer = std::vector<uint8_t>(65536);
  std::vector<std::shared_ptr<ServerConnection>> dirty;
  std::vector<uint8_t> sendBuffer = std::vector<uint8_t>(gsoSegments * maxPacket);
  // Held back while the socket's send buffer is full.
  bool blocked = false;
  Bytes stalled;
  sockaddr_in6 stalledTo{};
  size_t stalledSegment = 0;
  bool stopped = false;
};

// The user's view of a server connection's stream.
class StreamHandle : public Connection {
 public:
  StreamHandle(SerialQueue& queue, std::weak_ptr<ServerConnection> owner, Address remote)
      : queue_(queue), owner_(std::move(owner)), remote_(std::move(remote)) {}
  const Address& remote() const override { return remote_; }
  void setOnData(std::function<void(const uint8_t*, size_t)> handler) override;
  void setOnClosed(std::function<void(std::optional<std::string>)> handler) override { onClosed = std::move(handler); }
  void send(Bytes bytes, Completion completion) override;
  void cancel() override;

  std::function<void(const uint8_t*, size_t)> onData;
  std::function<void(std::optional<std::string>)> onClosed;

 private:
  SerialQueue& queue_;
  std::weak_ptr<ServerConnection> owner_;
  Address remote_;
};

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  enum class State { open, finishing, closing, draining, gone };

  ServerConnection(Endpoint::Impl& endpoint, const sockaddr_in6& from)
      : ep(endpoint),
        remoteAddress(from),
        source(sourceOf(from)),
        timer(endpoint.queue.context()),
        streamDeadline(timestamp() + uint64_t(std::chrono::nanoseconds(endpoint.options.streamWait).count())) {}
  ~ServerConnection() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  bool start(const ngtcp2_pkt_hd& hd);
  void onPacket(const sockaddr_in6& from, const uint8_t* data, size_t size);
  void afterEvent();
  void deliver();
  void writeLoop();
  void armTimer();
  void onTimer();
  void scheduleWrite();
  void send(Bytes bytes, Connection::Completion completion);
  void cancel();
  void handleError(int rv);
  void refuse(std::string_view why);
  void closeWith(const ngtcp2_connection_close_error& error, std::optional<std::string> reason);
  void enterDraining();
  void finish(std::optional<std::string> reason);
  void endStream(std::optional<std::string> reason);
  void fireClosed(std::optional<std::string> reason);
  void addId(const uint8_t* data, size_t size);
  void removeId(const uint8_t* data, size_t size);
  void account(ngtcp2_ssize written, uint32_t flags, std::vector<Connection::Completion>& done);
  ngtcp2_path path(const sockaddr_in6& remote) {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&ep.local), sizeof ep.local},
                       {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_in6*>(&remote)), sizeof remote},
                       nullptr};
  }

  Endpoint::Impl& ep;
  sockaddr_in6 remoteAddress;
  std::string source;
  asio::steady_timer timer;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::vector<std::string> ids;
  State state = State::open;
  int64_t streamId = -1;
  SendBuffer sendBuffer;
  bool finQueued = false, finWritten = false;
  Bytes inbox;
  size_t inboxStart = 0;
  bool peerFinished = false;
  std::optional<std::string> streamError;
  std::shared_ptr<StreamHandle> handle;
  bool announced = false, closedFired = false, writeScheduled = false;
  uint64_t finishDeadline = 0;
  // Until the stream carries data and the connection is handed over.
  uint64_t streamDeadline = 0;
  Bytes closePacket;
  int closeRepeats = 0;
  bool decrypted = false;
  bool dirty = false;
  uint64_t armedExpiry = 0;
};

// ngtcp2 callbacks --------------------------------------------------------------------------

namespace {

ServerConnection* self(void* userData) { return static_cast<ServerConnection*>(userData); }

int onRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t streamId, uint64_t, const uint8_t* data,
                     size_t size, void* userData, void*) {
  auto* c = self(userData);
  if (streamId != c->streamId || c->state != ServerConnection::State::open) {
    // Not the stream we serve, or no reader any more: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, streamId, size);
    ngtcp2_conn_extend_max_offset(conn, size);
    return 0;
  }
  c->inbox.insert(c->inbox.end(), data, data + size);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->peerFinished = true;
  return 0;
}

int onStreamOpen(ngtcp2_conn*, int64_t streamId, void* userData) {
  auto* c = self(userData);
  // Client-initiated bidirectional streams have the two low bits clear.
  if (c->streamId < 0 && (streamId & 0x3) == 0) c->streamId = streamId;
  return 0;
}

int onAckedStreamData(ngtcp2_conn*, int64_t streamId, uint64_t offset, uint64_t size, void* userData, void*) {
  auto* c = self(userData);
  if (streamId == c->streamId) c->sendBuffer.ackedUpTo(offset + size);
  return 0;
}

int onStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t streamId, uint64_t appError, void* userData, void*) {
  auto* c = self(userData);
  if ((streamId & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  if (streamId == c->streamId && !c->peerFinished && !c->streamError) {
    c->streamError = "iPhone が通信路を閉じました（コード " + std::to_string(appError) + "）";
  }
  return 0;
}

int onStreamReset(ngtcp2_conn*, int64_t streamId, uint64_t, uint64_t appError, void* userData, void*) {
  auto* c = self(userData);
  if (streamId == c->streamId && !c->streamError)
    c->streamError = "iPhone が送信を打ち切りました（コード " + std::to_string(appError) + "）";
  return 0;
}

int onStopSending(ngtcp2_conn*, int64_t streamId, uint64_t appError, void* userData, void*) {
  auto* c = self(userData);
  if (streamId == c->streamId && !c->streamError)
    c->streamError = "iPhone が受信をやめました（コード " + std::to_string(appError) + "）";
  return 0;
}

void onRand(uint8_t* dest, size_t size, const ngtcp2_rand_ctx*) { randomFill(dest, size); }

int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* userData) {
  newConnectionId(cid->data, cidlen);
  cid->datalen = cidlen;
  randomFill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  self(userData)->addId(cid->data, cid->datalen);
  return 0;
}

int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
  self(userData)->removeId(cid->data, cid->datalen);
  return 0;
}

int onHandshakeCompleted(ngtcp2_conn*, void* userData) {
  // GNUTLS_ALPN_MANDATORY already refuses a client without "lh1"; check the outcome anyway.
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(self(userData)->tls, &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != alpn)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int onRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                     size_t size, void* userData) {
  self(userData)->decrypted = true;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, size, userData);
}

ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref* ref) { return static_cast<ServerConnection*>(ref->user_data)->conn; }

ngtcp2_callbacks serverCallbacks() {
  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = onRecvCryptoData;
  cb.handshake_completed = onHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAckedStreamData;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewConnectionId;
  cb.remove_connection_id = onRemoveConnectionId;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = onStreamReset;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = onStopSending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

}  // namespace

// ServerConnection ---------------------------------------------------------------------------

bool ServerConnection::start(const ngtcp2_pkt_hd& hd) {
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
  params.original_dcid = hd.dcid;

  static const ngtcp2_callbacks callbacks = serverCallbacks();
  ngtcp2_path p = path(remoteAddress);
  if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &p, hd.version, &callbacks, &settings, &params, nullptr,
                             this) != 0) {
    conn = nullptr;
    return false;
  }

  // No session tickets and no early data: nothing a client could replay.
  if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    tls = nullptr;
    return false;
  }
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), unsigned(alpn.size())};
  if (gnutls_priority_set_direct(tls, tlsPriority, nullptr) != 0 || ngtcp2_crypto_gnutls_configure_server_session(tls) != 0 ||
      gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep.credentials) != 0 ||
      gnutls_alpn_set_protocols(tls, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0)
    return false;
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
  std::string k = key(data, size);
  if (ep.ids.emplace(k, this).second) ids.push_back(std::move(k));
}

void ServerConnection::removeId(const uint8_t* data, size_t size) {
  std::string k = key(data, size);
  auto it = ep.ids.find(k);
  if (it != ep.ids.end() && it->second == this) ep.ids.erase(it);
  std::erase(ids, k);
}

void ServerConnection::onPacket(const sockaddr_in6& from, const uint8_t* data, size_t size) {
  auto keep = shared_from_this();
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
  if (state == State::finishing && finWritten && sendBuffer.allAcked()) {
    ngtcp2_connection_close_error none;
    ngtcp2_connection_close_error_default(&none);
    closeWith(none, std::nullopt);
    return;
  }
  armTimer();
}

void ServerConnection::deliver() {
  if (state != State::open) return;
  if (!announced) {
    if (streamId < 0 || (inbox.empty() && !peerFinished && !streamError)) return;
    announced = true;
    std::erase(ep.waiting, this);
    sockaddr_in6 remote = remoteAddress;
    if (auto* p = ngtcp2_conn_get_path(conn)) std::memcpy(&remote, p->remote.addr, std::min<size_t>(p->remote.addrlen, sizeof remote));
    handle = std::make_shared<StreamHandle>(ep.queue, weak_from_this(), fromSockaddr(reinterpret_cast<sockaddr*>(&remote)));
    if (ep.onConnection) ep.onConnection(handle);
    if (state != State::open) return;
  }
  while (inboxStart < inbox.size() && state == State::open && handle->onData) {
    size_t n = std::min(chunkLimit, inbox.size() - inboxStart);
    // A copy: the handler may send or cancel, and the inbox must not move under it.
    Bytes chunk(inbox.begin() + inboxStart, inbox.begin() + inboxStart + n);
    inboxStart += n;
    handle->onData(chunk.data(), chunk.size());
    if (state == State::gone) return;
    ngtcp2_conn_extend_max_stream_offset(conn, streamId, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }
  if (inboxStart >= inbox.size()) {
    inbox.clear();
    inboxStart = 0;
  }
  if (state != State::open) return;
  if (streamError) fireClosed(streamError);
  else if (peerFinished && inbox.empty()) fireClosed(std::nullopt);
}

void ServerConnection::account(ngtcp2_ssize written, uint32_t flags, std::vector<Connection::Completion>& done) {
  if (written < 0) return;
  sendBuffer.wrote(uint64_t(written), done);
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
  size_t limit = paced ? std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn) / maxPacket) : SIZE_MAX;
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
    if (streamId >= 0 && !streamBlocked) {
      nv = sendBuffer.unsent(vec, 16);
      uint64_t offered = 0;
      for (size_t i = 0; i < nv; ++i) offered += vec[i].len;
      if (finQueued && !finWritten && offered == sendBuffer.unsentBytes()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      if (nv || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN)) sid = streamId;
    }
    ngtcp2_ssize written = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + used, maxPacket, &written, flags, sid,
                                               vec, nv, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account(written, flags, done);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
        streamBlocked = true;
        continue;
      }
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
    if (size_t(n) < segment || inBatch >= batchLimit) flush();
    if (stalled || count >= limit) break;
  }
  flush();
  if (paced) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  // One send quantum per pass; the next pass runs after whatever else is waiting on the queue
  // (ACKs among it), rather than after the timer.
  if (count >= limit && !stalled) scheduleWrite();
  for (auto& d : done) d();
}

void ServerConnection::armTimer() {
  if (state == State::gone) return;
  uint64_t expiry = ngtcp2_conn_get_expiry(conn);
  if (state == State::finishing) expiry = std::min(expiry, finishDeadline);
  if (!announced) expiry = std::min(expiry, streamDeadline);
  if (state == State::closing || state == State::draining) return;  // removal timer already set
  if (expiry == armedExpiry) return;
  armedExpiry = expiry;
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  timer.expires_at(toTimePoint(expiry));
  timer.async_wait([weak = weak_from_this()](const std::error_code& ec) {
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
  ep.queue.post([weak = weak_from_this()] {
    auto c = weak.lock();
    if (!c) return;
    c->writeScheduled = false;
    if (c->state == State::open || c->state == State::finishing) c->afterEvent();
  });
}

void ServerConnection::send(Bytes bytes, Connection::Completion completion) {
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
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
  closeWith(error, std::string("通信に失敗しました（") + ngtcp2_strerror(rv) + "）");
}

void ServerConnection::refuse(std::string_view why) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_transport_error(&error, NGTCP2_CONNECTION_REFUSED,
                                                    reinterpret_cast<const uint8_t*>(why.data()), why.size());
  closeWith(error, std::nullopt);
}

void ServerConnection::closeWith(const ngtcp2_connection_close_error& error, std::optional<std::string> reason) {
  if (state == State::closing || state == State::draining || state == State::gone) return;
  auto keep = shared_from_this();
  // A handshake that never produced keys has nothing to close: drop it.
  if (!ngtcp2_conn_is_in_closing_period(conn) && !ngtcp2_conn_is_in_draining_period(conn)) {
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
  ep.remove(this);
}

void ServerConnection::endStream(std::optional<std::string> reason) {
  // Data still waiting in the inbox was delivered in order before; a close comes after it.
  fireClosed(std::move(reason));
  std::vector<Connection::Completion> done;
  sendBuffer.abandon(done);
  if (!done.empty()) {
    ep.queue.post([done = std::move(done)] {
      for (auto& d : done) d();
    });
  }
}

void ServerConnection::fireClosed(std::optional<std::string> reason) {
  if (closedFired || !announced) return;
  closedFired = true;
  auto h = handle;
  ep.queue.post([h, reason = std::move(reason)] {
    auto handler = std::move(h->onClosed);
    h->onClosed = nullptr;
    h->onData = nullptr;
    if (handler) handler(reason);
  });
}

void StreamHandle::send(Bytes bytes, Completion completion) {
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

// Endpoint::Impl -----------------------------------------------------------------------------

std::optional<std::string> Endpoint::Impl::listen(uint16_t port) {
  if (socket.is_open()) return "すでに待ち受けています";
  if (!credentials) {
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_datum_t der{const_cast<unsigned char*>(options.certificateDer.data()), unsigned(options.certificateDer.size())};
    int rv = gnutls_certificate_allocate_credentials(&credentials);
    if (rv == 0) rv = gnutls_x509_crt_init(&certificate);
    if (rv == 0) rv = gnutls_x509_crt_import(certificate, &der, GNUTLS_X509_FMT_DER);
    if (rv == 0) rv = gnutls_certificate_set_x509_key(credentials, &certificate, 1, options.key.native());
    if (certificate) gnutls_x509_crt_deinit(certificate);
    if (rv != 0) {
      if (credentials) gnutls_certificate_free_credentials(credentials);
      credentials = nullptr;
      return std::string("証明書が使えません（") + gnutls_strerror(rv) + "）";
    }
  }
  std::error_code ec;
  socket.open(asio::ip::udp::v6(), ec);
  if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), port), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
    return ec.message();
  }
  int fd = socket.native_handle();
  int size = 8 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int segment = int(maxPacket);
  gso = options.gso && setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment) == 0;
  if (gso) {
    segment = 0;
    setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
  }
  local = sockaddr_in6{};
  local.sin6_family = AF_INET6;
  local.sin6_port = htons(socket.local_endpoint(ec).port());
  boundPort = ntohs(local.sin6_port);
  startReading();
  return std::nullopt;
}

void Endpoint::Impl::shutdown() {
  stopped = true;
  std::error_code ec;
  socket.close(ec);
  dirty.clear();
  auto connections = std::move(live);
  live.clear();
  ids.clear();
  waiting.clear();
  arrivals.clear();
  arrivalTurns.clear();
  arrivalCount = 0;
  for (auto& [raw, c] : connections) {
    c->timer.cancel();
    c->endStream("待ち受けを終えました");
    c->state = ServerConnection::State::gone;
  }
}

void Endpoint::Impl::startReading() {
  socket.async_wait(asio::socket_base::wait_read, [weak = weak_from_this()](const std::error_code& ec) {
    auto s = weak.lock();
    if (!s || s->stopped) return;
    if (ec) return s->fail(ec.message());
    s->readAvailable();
    if (!s->stopped && !s->failed) s->startReading();
  });
}

void Endpoint::Impl::readAvailable() {
  int fd = socket.native_handle();
  // Bounded, so that timers and other work on the queue get their turn under a flood.
  for (int i = 0; i < 256 && !stopped; ++i) {
    sockaddr_in6 from{};
    iovec iov{receiveBuffer.data(), receiveBuffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not a socket any more (or not ours to read): waiting again would only spin.
      if (errno == EBADF || errno == ENOTSOCK || errno == EINVAL || errno == EFAULT) fail(std::strerror(errno));
      break;
    }
    if (from.sin6_family != AF_INET6) continue;
    onDatagram(from, receiveBuffer.data(), size_t(n));
  }
  afterReads();
}

void Endpoint::Impl::afterReads() {
  auto touched = std::move(dirty);
  dirty.clear();
  for (auto& c : touched) {
    c->dirty = false;
    if (c->state == ServerConnection::State::open || c->state == ServerConnection::State::finishing) c->afterEvent();
  }
}

void Endpoint::Impl::fail(const std::string& error) {
  if (failed) return;
  failed = true;
  if (onFailed) onFailed(error);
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

bool Endpoint::Impl::sendBatch(const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t size,
                               size_t segment) {
  if (stopped) return true;
  if (blocked) {
    // Only the first stalled batch is kept; ngtcp2 recovers anything dropped here as loss.
    return false;
  }
  size_t sent = 0;
  int rv = sendSegments(socket.native_handle(), to, toLength, data, size, segment, gso, &sent);
  if (rv == EIO && gso) {
    // The device cannot segment (checksum offload off): fall back for good.
    hostLog("QUIC: この経路では UDP GSO が使えないため、データグラムを一つずつ送ります");
    gso = false;
    rv = sendSegments(socket.native_handle(), to, toLength, data + sent, size - sent, segment, false, &sent);
  }
  if (rv != EAGAIN) return true;  // other errors (unreachable peer...) drop the datagrams
  blocked = true;
  stalled.assign(data + sent, data + size);
  std::memset(&stalledTo, 0, sizeof stalledTo);
  std::memcpy(&stalledTo, to, std::min<size_t>(toLength, sizeof stalledTo));
  stalledSegment = segment;
  waitWritable();
  return false;
}

void Endpoint::Impl::waitWritable() {
  socket.async_wait(asio::socket_base::wait_write, [weak = weak_from_this()](const std::error_code& ec) {
    auto s = weak.lock();
    if (!s || ec || s->stopped) return;
    size_t sent = 0;
    int rv = sendSegments(s->socket.native_handle(), reinterpret_cast<const sockaddr*>(&s->stalledTo),
                          sizeof s->stalledTo, s->stalled.data(), s->stalled.size(), s->stalledSegment, s->gso, &sent);
    if (rv == EAGAIN) {
      s->stalled.erase(s->stalled.begin(), s->stalled.begin() + sent);
      s->waitWritable();
      return;
    }
    s->blocked = false;
    s->stalled.clear();
    std::vector<std::shared_ptr<ServerConnection>> connections;
    for (auto& [raw, c] : s->live) connections.push_back(c);
    for (auto& c : connections) {
      if (s->blocked) break;
      if (c->state == ServerConnection::State::open || c->state == ServerConnection::State::finishing) c->afterEvent();
    }
  });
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

// Endpoint -----------------------------------------------------------------------------------

Endpoint::Endpoint(SerialQueue& queue, Options options)
    : queue_(queue), impl_(std::make_shared<Impl>(queue, std::move(options))) {}

Endpoint::~Endpoint() {
  queue_.sync([this] {
    impl_->shutdown();
    impl_.reset();
  });
}

void Endpoint::setOnConnection(std::function<void(std::shared_ptr<Connection>)> handler) {
  queue_.sync([&] { impl_->onConnection = std::move(handler); });
}

void Endpoint::setOnFailed(std::function<void(const std::string&)> handler) {
  queue_.sync([&] { impl_->onFailed = std::move(handler); });
}

void Endpoint::setStunWaiter(std::function<void(const Address&, const Bytes&)> waiter) {
  queue_.sync([&] { impl_->stunWaiter = std::move(waiter); });
}

std::optional<std::string> Endpoint::listen(uint16_t port) {
  return queue_.sync([&] { return impl_->listen(port); });
}

uint16_t Endpoint::port() const { return impl_->boundPort.load(); }

void Endpoint::sendDatagram(const Address& to, const Bytes& bytes) {
  auto sa = toSockaddr(to);
  if (!sa) return;
  queue_.post([weak = std::weak_ptr<Impl>(impl_), sa = *sa, bytes] {
    auto s = weak.lock();
    if (!s || !s->socket.is_open()) return;
    ::sendto(s->socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&sa),
             sizeof sa);
  });
}

size_t Endpoint::connectionCount() const {
  return queue_.sync([this] { return impl_->live.size(); });
}

}  // namespace LH::Quic
