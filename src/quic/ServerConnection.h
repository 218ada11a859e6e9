/*
 * Declares the server side of one QUIC connection and the one stream the user sees. StreamHandle
 * is the Connection handed to the user: it keeps the remote and relayed addresses, the queue it
 * posts onto and only a weak pointer to its ServerConnection, while the ServerConnection holds the
 * handle strongly in `handle`. ServerConnection owns the ngtcp2 connection and the GnuTLS session,
 * frees both when destroyed, and keeps its stream, close and timer state in plain fields that its
 * methods share.
 */
#pragma once
// A server connection and its stream, for the endpoint's own source files only.
#include "quic/EndpointImpl.h"
#include "quic/SendBuffer.h"
#include "quic/SourceShare.h"

namespace LH::Quic {

// The user's view of a server connection's stream.
class StreamHandle : public Connection {
 public:
  StreamHandle(SerialQueue& queue, std::weak_ptr<ServerConnection> owner, Address remote,
               std::optional<Address> relayed)
      : queue_(queue), owner_(std::move(owner)), remote_(std::move(remote)), relayed_(std::move(relayed)) {}
  const Address& remote() const override { return remote_; }
  std::optional<Address> relayedPeer() const override { return relayed_; }
  void setOnData(std::function<void(const uint8_t*, size_t)> handler) override;
  void setOnClosed(std::function<void(std::optional<std::string>)> handler) override { onClosed = std::move(handler); }
  void send(Bytes bytes, Completion completion) override;
  void cancel() override;

  std::function<void(const uint8_t*, size_t)> onData;
  std::function<void(std::optional<std::string>)> onClosed;

 private:
  SerialQueue& queue_;
  // Weak, because the connection holds this handle through a shared_ptr; a strong pointer both
  // ways would form a cycle that neither side could free.
  std::weak_ptr<ServerConnection> owner_;
  Address remote_;
  std::optional<Address> relayed_;
};

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  enum class State { open, finishing, closing, draining, gone };

  ServerConnection(Endpoint::Impl& endpoint, const sockaddr_in6& from, std::string source,
                   std::optional<Address> relayed)
      : ep(endpoint),
        remoteAddress(from),
        source(std::move(source)),
        relayed(std::move(relayed)),
        timer(endpoint.queue.context()),
        streamDeadline(timestamp() + uint64_t(std::chrono::nanoseconds(endpoint.options.streamWait).count())) {}
  // Each handle is freed only when set, so a connection destroyed before both were made is
  // handled.
  ~ServerConnection() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }

  // originalDcid: the first Initial's DCID when a Retry token vouched for this one.
  bool start(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* originalDcid);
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
  // The path borrows ep.local and the caller's remote address instead of copying them, so it is
  // valid only while both outlive its use. The const_cast is there because ngtcp2_path holds
  // non-const pointers, and no user data is attached.
  ngtcp2_path path(const sockaddr_in6& remote) {
    return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&ep.local), sizeof ep.local},
                       {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_in6*>(&remote)), sizeof remote},
                       nullptr};
  }

  Endpoint::Impl& ep;
  sockaddr_in6 remoteAddress;
  std::string source;
  std::optional<Address> relayed;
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
  bool finAcked = false;
  // Until the stream carries data and the connection is handed over.
  uint64_t streamDeadline = 0;
  Bytes closePacket;
  int closeRepeats = 0;
  bool decrypted = false;
  bool dirty = false;
  bool waiting = false;  // in the endpoint's waiting list
  uint64_t handshakeDoneAt = 0;
  uint64_t armedExpiry = 0;
};

// The ngtcp2 callbacks of a server connection (user data: the ServerConnection).
ngtcp2_callbacks serverCallbacks();

}  // namespace LH::Quic
