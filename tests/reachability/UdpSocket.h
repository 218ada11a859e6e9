/*
 * A UDP socket for test peers, bound to one loopback address whose family (IPv4 or IPv6) is fixed
 * at construction. The constructor picks the family from the address text, asks the kernel for
 * nanosecond receive timestamps and binds. Construction never throws, so callers check bound().
 * sendTo builds each destination in that same family. receive waits with poll, then reads one
 * datagram with recvmsg, filling in the sender's text address, port and kernel timestamp.
 */
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "base/Bytes.h"

namespace LHTest {

// A plain UDP socket on a loopback address (IPv4 or IPv6 text) for the reachability tests' peers:
// scripted STUN servers, punch receivers, TURN peers. Each datagram comes with its sender and
// the kernel's arrival time.
class UdpSocket {
 public:
  struct Datagram {
    LH::Bytes bytes;
    std::string ip;
    uint16_t port = 0;
    std::chrono::nanoseconds arrival{};  // CLOCK_REALTIME, from the kernel
  };

  explicit UdpSocket(const std::string& ip = "127.0.0.1", uint16_t port = 0) {
    // Any colon in the text selects IPv6. The family is fixed for the socket's life: address() and
    // the sockaddr lengths in bind and sendto all follow v6_.
    v6_ = ip.find(':') != std::string::npos;
    fd_ = socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // This option makes recvmsg attach an SCM_TIMESTAMPNS control message, which receive() reads.
    // The return value is not checked, so a refusal only leaves arrival at zero.
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_storage a = address(ip, port);
    // A failed bind leaves the descriptor open and only clears bound_, which callers read through
    // bound().
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) == 0;
  }
  ~UdpSocket() { close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  // With port 0 the kernel chooses an ephemeral port at bind, and getsockname reads it back. This
  // is how a test learns where to send.
  uint16_t port() const {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }

  void sendTo(const std::string& ip, uint16_t port, const LH::Bytes& bytes) {
    sockaddr_storage a = address(ip, port);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a),
           v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }

  std::optional<Datagram> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error. Both give nullopt, as does any result other than
    // exactly one ready descriptor.
    if (poll(&p, 1, int(timeout.count())) != 1) return std::nullopt;
    Datagram d;
    // 65536 bytes holds any UDP payload. The buffer is shrunk to the received length once recvmsg
    // returns.
    d.bytes.resize(65536);
    sockaddr_storage from{};
    iovec iov{d.bytes.data(), d.bytes.size()};
    // Room for the timestamp control message. The cmsghdr alignment is what CMSG_FIRSTHDR and
    // CMSG_DATA expect.
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    d.bytes.resize(size_t(n));
    // If no timestamp message arrives, arrival keeps its zero default.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        // Copied with memcpy because CMSG_DATA need not be aligned for timespec.
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d.arrival = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    }
    char text[INET6_ADDRSTRLEN] = {};
    // The sender's family, not v6_, decides how its address is printed.
    if (from.ss_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&from);
      inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof text);
      d.port = ntohs(s->sin6_port);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&from);
      inet_ntop(AF_INET, &s->sin_addr, text, sizeof text);
      d.port = ntohs(s->sin_port);
    }
    d.ip = text;
    return d;
  }

 private:
  // inet_pton's result is not checked. Text it cannot parse leaves the address bytes as a{}
  // initialised them, with only family and port set.
  sockaddr_storage address(const std::string& ip, uint16_t port) const {
    sockaddr_storage a{};
    if (v6_) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&a);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &s->sin6_addr);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&a);
      s->sin_family = AF_INET;
      s->sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &s->sin_addr);
    }
    return a;
  }

  int fd_ = -1;
  bool v6_ = false;
  // True only when the constructor's bind returned 0.
  bool bound_ = false;
};

}  // namespace LHTest
