#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "quic/QuicFixture.h"

using namespace LHTest;
using namespace std::chrono_literals;
using LH::Bytes;
using LH::MessageType;

namespace {

int udpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void sendTo(int fd, uint16_t port, const uint8_t* data, size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Loopback drops what the receiver cannot take yet; a short pause now and then keeps most.
  sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// A real client Initial, caught by a socket that pretends to be the host.
Bytes captureInitial(const std::string& pin) {
  int fd = udpSocket();
  Bytes initial(65536);
  std::thread client([&] {
    QuicTestClient c;
    QuicTestClient::Options o;
    o.port = portOf(fd);
    o.pin = pin;
    c.connect(o, 500ms);
  });
  ssize_t n = recv(fd, initial.data(), initial.size(), 0);
  client.join();
  close(fd);
  initial.resize(n > 0 ? size_t(n) : 0);
  return initial;
}

}  // namespace

using EndpointBadInputTest = QuicFixture;

TEST_F(EndpointBadInputTest, SlowSurvivesGarbageAndAbandonedConnectionsThenServesASession) {
  std::atomic<int> stunSeen{0};
  endpoint->setStunWaiter([&](const LH::Quic::Address&, const Bytes&) { ++stunSeen; });
  const uint16_t port = endpoint->port();
  const Bytes initial = captureInitial(identity->fingerprint);
  ASSERT_GE(initial.size(), 1200u);

  std::mt19937 random(12345);
  auto byte = [&] { return uint8_t(random()); };
  int fd = udpSocket();
  // 10,000 random datagrams: plain noise, long headers of version 1, short headers.
  for (int i = 0; i < 10000; ++i) {
    Bytes d(1 + random() % 1500);
    for (auto& b : d) b = byte();
    if (i % 3 == 1 && d.size() > 6) {
      std::copy(initial.begin(), initial.begin() + 6, d.begin());
    } else if (i % 3 == 2) {
      d[0] = 0x40 | (d[0] & 0x3f);
    }
    sendTo(fd, port, d.data(), d.size());
    if (i % 200 == 0) std::this_thread::sleep_for(1ms);
  }
  // Every truncation of a real Initial, and the Initial with one byte flipped.
  for (size_t length = 1; length < initial.size(); length += 3) {
    sendTo(fd, port, initial.data(), length);
    if (length % 300 == 1) std::this_thread::sleep_for(1ms);
  }
  for (size_t at = 0; at < initial.size(); at += 11) {
    Bytes flipped = initial;
    flipped[at] ^= 0x5a;
    sendTo(fd, port, flipped.data(), flipped.size());
  }
  // STUN look-alikes: true ones of every length, and cookies with a wrong length.
  for (int i = 0; i < 1000; ++i) {
    size_t attributes = 4 * (random() % 100);
    Bytes m = {0x01, 0x01, uint8_t(attributes >> 8), uint8_t(attributes), 0x21, 0x12, 0xa4, 0x42};
    m.resize(20 + attributes + (i % 2 ? 0 : 1 + random() % 3));
    for (size_t k = 8; k < m.size(); ++k) m[k] = byte();
    sendTo(fd, port, m.data(), m.size());
  }
  // Loopback drops what a busy receiver cannot take: keep offering a true one until it lands.
  const Bytes stun = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_TRUE(waitUntil([&] {
    sendTo(fd, port, stun.data(), stun.size());
    return stunSeen.load() > 0;
  }, 20s, 100ms));
  close(fd);

  // 1,000 connections that complete the handshake and vanish.
  for (int i = 0; i < 1000; ++i) {
    QuicTestClient client;
    auto error = client.connect(clientOptions(), 10s);
    ASSERT_EQ(error, std::nullopt) << "connection " << i;
    if (i % 2) client.send(MessageType::ping, Bytes{});
    client.abandon();
  }

  // A session opened afterwards works both ways.
  QuicTestClient client;
  ASSERT_EQ(client.connect(clientOptions()), std::nullopt);
  client.send(MessageType::hello, std::string_view("{\"v\":1}"));
  std::shared_ptr<Record> session;
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    for (auto& r : records)
      if (!r->frames.empty() && r->frames[0].type == MessageType::hello) session = r;
    return session != nullptr;
  }, 10s));
  queue.post([c = session->connection] { c->send(LH::Message::frame(MessageType::helloAck, std::string_view("{}"))); });
  auto ack = client.waitFor(MessageType::helloAck, 10s);
  EXPECT_TRUE(ack);

  // Everything abandoned is forgotten after the idle time-out; only the live session stays.
  client.send(MessageType::ping, Bytes{});
  EXPECT_TRUE(waitUntil([&] {
    client.send(MessageType::ping, Bytes{});
    return endpoint->connectionCount() == 1;
  }, 60s, 1000ms)) << endpoint->connectionCount();
}
