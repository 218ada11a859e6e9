#pragma once
// The endpoint's insides, for its own source files only: ngtcp2, GnuTLS and Asio stay behind
// Endpoint.h.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <deque>
#include <unordered_map>

#include "base/SerialQueue.h"
#include "quic/Endpoint.h"

namespace LH::Quic {

inline constexpr size_t cidLength = 18;
// Datagrams per GSO send: 40 × 1232 stays under the 64 KiB a UDP send can carry.
inline constexpr size_t gsoSegments = 40;

inline std::string key(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

inline void randomFill(uint8_t* dest, size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, size); }

// Byte 3 of an ID is byte 4 of a short-header packet: never 0x21, so no packet of ours can carry
// the STUN cookie where the demultiplexer looks for it.
inline void newConnectionId(uint8_t* dest, size_t size) {
  randomFill(dest, size);
  if (size > 3 && dest[3] == 0x21) dest[3] = 0x22;
}

inline asio::steady_timer::time_point toTimePoint(uint64_t ts) {
  return asio::steady_timer::time_point(std::chrono::duration_cast<asio::steady_timer::duration>(
      std::chrono::nanoseconds(ts)));
}

class ServerConnection;

class Endpoint::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(SerialQueue& queue, Options options) : queue(queue), socket(queue.context()), options(std::move(options)) {
    randomFill(tokenSecret, sizeof tokenSecret);
  }
  ~Impl() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }

  // EndpointSocket.cpp: the socket.
  std::optional<std::string> listen(uint16_t port);
  void startReading();
  void readAvailable();
  void fail(const std::string& error);
  // False when the socket is full: the rest is kept and sent first once it drains.
  bool sendBatch(const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t size, size_t segment);
  void waitWritable();
  // EndpointConnections.cpp: demultiplexing, admission, the connection map and the waiting list.
  void onDatagram(const sockaddr_in6& from, const uint8_t* data, size_t size);
  void arrive(const sockaddr_in6& from, const uint8_t* data, size_t size);
  void scheduleAdmission();
  void admit();
  struct Arrival;
  void accept(const Arrival& arrival);
  // Who a datagram's source counts as for the shares, and the relayed peer it stands for.
  std::string shareOf(const sockaddr_in6& from, std::optional<Address>* relayed);
  // New first packets come faster than clients would send them, or the tables fill.
  bool busy(uint64_t now);
  void sendRetry(const sockaddr_in6& from, const ngtcp2_pkt_hd& hd);
  bool retryAllowed(const std::string& source, uint64_t now);
  void afterReads();
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr_in6& from, size_t size);
  void remove(ServerConnection* connection);
  void wait(ServerConnection* connection);
  void unwait(ServerConnection* connection);
  // Endpoint.cpp
  void shutdown();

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
  std::function<std::optional<Address>(const Address&)> relayedPeer;
  bool failed = false;
  std::unordered_map<ServerConnection*, std::shared_ptr<ServerConnection>> live;
  std::unordered_map<std::string, ServerConnection*> ids;
  // Connections not yet handed over, oldest first, and how many each source holds.
  std::deque<ServerConnection*> waiting;
  std::unordered_map<std::string, size_t> waitingBySource;
  // Initials of new connections not yet begun, per source, and the sources in turn; those whose
  // address a Retry token vouched for have a line of their own that goes first.
  struct Arrival {
    sockaddr_in6 from;
    Bytes datagram;
    std::string source;
    std::optional<Address> relayed;
    bool validated = false;
    ngtcp2_cid originalDcid{};  // of the Initial that drew the Retry
  };
  struct ArrivalLine {
    std::unordered_map<std::string, std::deque<Arrival>> bySource;
    std::deque<std::string> turns;
    size_t count = 0, bytes = 0;
  };
  ArrivalLine lines[2];  // [1]: validated
  bool admissionScheduled = false;
  // Address validation: the tokens' key, and the rate of new first packets in whole seconds.
  uint8_t tokenSecret[32];
  uint64_t busyUntil = 0;
  uint64_t rateSecond = 0;
  size_t rateThisSecond = 0, rateLastSecond = 0;
  uint64_t retrySecond = 0;
  std::unordered_map<std::string, size_t> retriesBySource;
  Admission counts;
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

}  // namespace LH::Quic
