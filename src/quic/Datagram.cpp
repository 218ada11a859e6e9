/*
 * Converts between peer address text and the dual-stack IPv6 socket address. It also recognises
 * STUN datagrams by their fixed header, gives ngtcp2 its nanosecond clock, and sends a run of
 * packets as UDP datagrams, either one per system call or all at once with UDP_SEGMENT.
 */
#include "quic/Datagram.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <chrono>
#include <cstring>

namespace LH::Quic {

std::optional<sockaddr_in6> toSockaddr(const Address& address) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(address.port);
  in_addr v4{};
  if (inet_pton(AF_INET, address.ip.c_str(), &v4) == 1) {
    sa.sin6_addr.s6_addr[10] = 0xff;
    sa.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&sa.sin6_addr.s6_addr[12], &v4, 4);
    return sa;
  }
  if (inet_pton(AF_INET6, address.ip.c_str(), &sa.sin6_addr) == 1) return sa;
  // Text that parses as neither IPv4 nor IPv6, such as a host name, gives nothing.
  return std::nullopt;
}

Address fromSockaddr(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return {text, ntohs(v4->sin_port)};
  }
  // Any family other than AF_INET is read as sockaddr_in6.
  auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
  // Mapped addresses come back as plain IPv4, so an Address compares equal however the datagram
  // arrived.
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  }
  return {text, ntohs(v6->sin6_port)};
}

bool looksLikeStun(const uint8_t* p, size_t size) {
  if (size < 20 || (p[0] & 0xc0) != 0) return false;
  if (p[4] != 0x21 || p[5] != 0x12 || p[6] != 0xa4 || p[7] != 0x42) return false;
  // The big-endian length in bytes 2..3 excludes the 20-byte header. A bare reply has length 0 and
  // 0 + 20 == 20, while a length of 6 fails the multiple-of-4 test.
  size_t length = size_t(p[2]) << 8 | p[3];
  return length + 20 == size && length % 4 == 0;
}

uint64_t timestamp() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

int sendSegments(int fd, const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t size,
                 size_t segment, bool gso, size_t* sent) {
  *sent = 0;
  while (*sent < size) {
    // With gso, the whole remainder goes in one call and the kernel splits it into datagrams of
    // segment bytes; without it, each call sends one segment.
    size_t chunk = gso ? size - *sent : std::min(segment, size - *sent);
    iovec iov{const_cast<uint8_t*>(data + *sent), chunk};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = toLength;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    // The UDP_SEGMENT control is attached only when the chunk spans more than one datagram.
    if (gso && chunk > segment) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = uint16_t(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    ssize_t n;
    do {
      n = sendmsg(fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // *sent counts only chunks that were fully sent, so the caller can resume from there.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return EAGAIN;
      return errno;
    }
    *sent += chunk;
  }
  return 0;
}

}  // namespace LH::Quic
