#include <netinet/udp.h>

#include <asio/ip/v6_only.hpp>
#include <cstring>

#include "base/Log.h"
#include "quic/ServerConnection.h"
#include "quic/Tls.h"

// The endpoint's UDP socket: binding, reading under a bound, and sending with GSO, holding a
// batch back while the socket is full.
namespace LH::Quic {

std::optional<std::string> Endpoint::Impl::listen(uint16_t port) {
  if (socket.is_open()) return "すでに待ち受けています";
  if (!credentials) {
    if (auto error = makeCredentials(options.certificateDer, options.key, credentials)) return error;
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

void Endpoint::Impl::fail(const std::string& error) {
  if (failed) return;
  failed = true;
  if (onFailed) onFailed(error);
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

}  // namespace LH::Quic
