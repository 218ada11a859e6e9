/*
 * Builds the ngtcp2 callback table for a server connection. Every callback gets its
 * ServerConnection back from the user data pointer. Stream data for the one served stream is
 * appended to its inbox, and data on any other stream is discarded. The first close, reset or
 * stop-sending on that stream is kept as streamError. New connection IDs are registered through
 * addId and removeId. Crypto work goes to ngtcp2's crypto helpers, with hooks that mark the first
 * decrypted data and check ALPN when the handshake completes.
 */
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/ServerConnection.h"
#include "quic/Tls.h"

// ngtcp2's calls into a server connection: stream events, connection IDs, crypto.
namespace LH::Quic {

namespace {

ServerConnection* self(void* userData) { return static_cast<ServerConnection*>(userData); }

int onRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t streamId, uint64_t, const uint8_t* data,
                     size_t size, void* userData, void*) {
  auto* c = self(userData);
  // Data that is dropped must still return its flow-control credit, both for the stream and for
  // the connection. Otherwise the peer's connection-wide window would shrink with every dropped
  // byte until the served stream stalls too.
  if (streamId != c->streamId || c->state != ServerConnection::State::open) {
    // Not the stream we serve, or no reader any more: give the credit straight back.
    ngtcp2_conn_extend_max_stream_offset(conn, streamId, size);
    ngtcp2_conn_extend_max_offset(conn, size);
    return 0;
  }
  c->inbox.insert(c->inbox.end(), data, data + size);
  // FIN sets peerFinished, so onStreamClose does not report the later close as an error.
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
  // The acknowledged range ends at offset + size: offset 1000 with size 200 reports 1200.
  if (streamId == c->streamId) c->sendBuffer.ackedUpTo(offset + size);
  return 0;
}

int onStreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t streamId, uint64_t appError, void* userData, void*) {
  auto* c = self(userData);
  // Each closed client bidirectional stream returns one stream of credit, so the peer can keep
  // opening streams even though only one is served.
  if ((streamId & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  // A close before FIN is an error only if none was recorded yet; the first error wins here and in
  // the two callbacks below.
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
  // newConnectionId fills exactly cidlen bytes, and datalen must be set to match before the ID is
  // registered; the stateless reset token is random.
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
  if (!agreedOnAlpn(self(userData)->tls)) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Endpoint::Impl::wait uses this time to spare a client for helloGrace after its handshake.
  self(userData)->handshakeDoneAt = timestamp();
  return 0;
}

int onRecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                     size_t size, void* userData) {
  // The flag is set before ngtcp2 processes the data. Endpoint::Impl::accept removes a connection
  // that is open yet never set it.
  self(userData)->decrypted = true;
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, size, userData);
}

}  // namespace

ngtcp2_callbacks serverCallbacks() {
  // Zero-initialised, so every callback not assigned below stays null.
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

}  // namespace LH::Quic
