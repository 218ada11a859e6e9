#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace LH::Quic {

// A peer's address: IP text (IPv4-mapped IPv6 addresses given as plain IPv4) and port.
struct Address {
  std::string ip;
  uint16_t port = 0;
  bool operator==(const Address&) const = default;
};

// Every server packet fits the smallest path QUIC allows for, plus IPv6 and UDP headers in 1280.
inline constexpr size_t maxPacket = 1232;
// Nothing shorter can be a QUIC packet from a client ("lh-punch" among them).
inline constexpr size_t minDatagram = 21;

// The address as an IPv6 socket address (IPv4 mapped) for the dual-stack socket; nothing when
// the text is not an IP address.
std::optional<sockaddr_in6> toSockaddr(const Address& address);
Address fromSockaddr(const sockaddr* sa);

// A STUN message: magic cookie in bytes 4..7, the two top bits of byte 0 clear and the header's
// length matching the datagram. QUIC packets can look like anything in the first byte (grease),
// so the length check is what keeps a long header with an odd version from passing.
bool looksLikeStun(const uint8_t* data, size_t size);

// Nanoseconds of the steady clock: ngtcp2's time base.
uint64_t timestamp();

// Sends size bytes as datagrams of segment bytes each (the last may be shorter): one system call
// with UDP_SEGMENT when gso is set, else one per datagram. Returns 0, EAGAIN when the socket is
// full (nothing or part was sent: *sent tells how many bytes), or another errno.
int sendSegments(int fd, const sockaddr* to, socklen_t toLength, const uint8_t* data, size_t size,
                 size_t segment, bool gso, size_t* sent);

}  // namespace LH::Quic
