/*
 * Exercises the fixture's LH::Quic::Endpoint with real loopback traffic: a handshake and frames in
 * both directions over IPv4 and IPv6, refusals for a wrong ALPN or pin, how cancel, close and the
 * idle time-out end a connection and what close error each leaves, completion callbacks, routing
 * of STUN-shaped datagrams, Version Negotiation, the command-line client and listen errors. Each
 * accepted connection shows up as a Record in the fixture's records, read under mutex; the tests
 * wait on those records. Every host-side send or cancel is posted onto queue rather than called
 * from the test thread.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "quic/QuicFixture.h"

using namespace LHTest;
using namespace std::chrono_literals;
using LH::Bytes;
using LH::MessageType;

namespace {

// Byte i is (i * 31 + seed) truncated to 8 bits, so seed 7 gives 7, 38, 69, ... A different seed
// per payload makes a swapped or shifted frame fail the equality checks.
Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 31 + seed);
  return b;
}

// A plain UDP socket on loopback for datagrams that are not QUIC.
struct UdpPeer {
  explicit UdpPeer(int family = AF_INET) : family(family) {
    fd = socket(family, SOCK_DGRAM, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  ~UdpPeer() { close(fd); }
  void sendTo(uint16_t port, const Bytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // 65536 bytes holds any UDP datagram. Returns the payload with the sender's port, or nullopt on
  // time-out or error.
  std::optional<std::pair<Bytes, uint16_t>> receive() {
    Bytes buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return std::make_pair(buf, ntohs(from.sin_port));
  }
  // The port is read back with getsockname because the constructor bound to port 0.
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int family, fd;
};

// A STUN header: message type 0x0101, a 16-bit length equal to attributes, the magic cookie, then
// a 12-byte random transaction ID and attributes random bytes. stunMessage(12) is therefore 32
// bytes whose length field says 12.
Bytes stunMessage(size_t attributes) {
  Bytes m = {0x01, 0x01, uint8_t(attributes >> 8), uint8_t(attributes), 0x21, 0x12, 0xa4, 0x42};
  Bytes id = LH::Crypto::randomBytes(12);
  m.insert(m.end(), id.begin(), id.end());
  Bytes body = LH::Crypto::randomBytes(attributes);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

}  // namespace

using EndpointTest = QuicFixture;

class EndpointLoopbackTest : public QuicFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(EndpointLoopbackTest, HandshakeAndFramesBothWaysIncludingTheLargestFrame) {
  QuicTestClient client;
  ASSERT_EQ(client.connect(clientOptions(GetParam())), std::nullopt);
  EXPECT_EQ(client.negotiatedAlpn(), "lh1");

  const Bytes largest = pattern(LH::maxFrame - 1, 7);  // length field = maxFrame
  // Three frames back to back, with an empty one and a small one around the largest, so both order
  // and frame boundaries are checked.
  client.send(MessageType::ping, Bytes{});
  client.send(MessageType::videoFrame, largest);
  client.send(MessageType::pong, Bytes{1, 2, 3});

  auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->connection->remote().ip, GetParam());  // IPv4 arrives unmapped on the dual-stack socket
  EXPECT_EQ(r->connection->remote().port, client.localPort());
  // The long wait allows for the largest frame to cross loopback under flow control.
  ASSERT_TRUE(waitUntil([&] { return frameCount(r) == 3; }, 60s));
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(r->parseFailed);
    EXPECT_EQ(r->frames[0].type, MessageType::ping);
    EXPECT_EQ(r->frames[1].type, MessageType::videoFrame);
    EXPECT_TRUE(r->frames[1].payload == largest);
    EXPECT_EQ(r->frames[2].payload, (Bytes{1, 2, 3}));
    // The host handed stream data to the record in pieces of at most 65536 bytes, and at least one
    // piece arrived.
    EXPECT_LE(r->largestChunk, 65536u);
    EXPECT_GT(r->largestChunk, 0u);
  }

  // Host to client, with a completion per send.
  std::atomic<int> completions{0};
  // Each completion bumps the counter; both must fire once the client has read the two frames.
  queue.post([&, c = r->connection] {
    c->send(LH::Message::frame(MessageType::hostState, std::string_view("{\"locked\":false}")), [&] { ++completions; });
    c->send(LH::Message::frame(MessageType::videoFrame, largest), [&] { ++completions; });
  });
  auto state = client.nextFrame(30s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->type, MessageType::hostState);
  auto video = client.nextFrame(60s);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->type, MessageType::videoFrame);
  EXPECT_TRUE(video->payload == largest);
  EXPECT_TRUE(waitUntil([&] { return completions == 2; }));
  EXPECT_FALSE(client.parseFailed());
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, EndpointLoopbackTest, ::testing::Values("127.0.0.1", "::1"));

TEST_F(EndpointTest, RefusesWhatIsNotLh1OrNotThePinnedCertificate) {
  struct Case {
    const char* what;
    std::string alpn;
    bool wrongPin;
    const char* error;
  };
  // 0x178: the TLS alert no_application_protocol, sent by the host.
  const Case cases[] = {{"another ALPN", "h3", false, "0x178"}, {"a wrong pin", "lh1", true, "pin"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuicTestClient client;
    auto options = clientOptions();
    options.alpn = c.alpn;
    // The fingerprint of a freshly made identity cannot match the fixture's certificate, so the
    // pin check fails.
    if (c.wrongPin) options.pin = makeQuicTestIdentity().fingerprint;
    auto error = client.connect(options, 10s);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
  }
  // Neither got as far as a stream.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(records.empty());
}

TEST_F(EndpointTest, CancelSendsQueuedDataThenFinThenClosesWithoutError) {
  QuicTestClient client;
  ASSERT_EQ(client.connect(clientOptions()), std::nullopt);
  client.send(MessageType::ping, Bytes{});
  auto r = record();
  ASSERT_TRUE(r);
  std::atomic<int> completions{0};
  const Bytes big = pattern(3 * 1024 * 1024, 1);
  // Two sends, then cancel, then a third send. Cancel still delivers the queued takenOver and 3
  // MiB frame and then a FIN. The send after cancel never reaches the client, yet its completion
  // still fires, which is why the count below reaches 3.
  queue.post([&, c = r->connection] {
    c->send(LH::Message::frame(MessageType::takenOver, std::string_view("iPhone")), [&] { ++completions; });
    c->send(LH::Message::frame(MessageType::videoFrame, big), [&] { ++completions; });
    c->cancel();
    c->send(LH::Message::frame(MessageType::pong, Bytes{}), [&] { ++completions; });  // after cancel: not sent
  });
  auto first = client.nextFrame(30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, MessageType::takenOver);
  EXPECT_EQ(LH::toString(first->payload), "iPhone");
  auto second = client.nextFrame(30s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->payload == big);
  ASSERT_TRUE(waitUntil([&] { return client.connectionClosed(); }, 30s));
  EXPECT_TRUE(client.streamFinished());
  EXPECT_EQ(client.closeReason(), "closed by the host (transport code 0x0)");
  // After the FIN and the close, no further frame can appear.
  EXPECT_FALSE(client.nextFrame(200ms));
  EXPECT_TRUE(waitUntil([&] { return completions == 3; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(r->closedCount, 1);
  EXPECT_EQ(r->closeError, std::nullopt);
}

// Finishing the stream or closing without an error code is an ordinary end and carries no
// error text (the application would show it as an error); a close with an error code carries
// a Japanese one.
TEST_F(EndpointTest, HowThePeerEndsDecidesTheCloseError) {
  struct Case {
    const char* what;
    std::function<void(QuicTestClient&)> end;
    std::optional<std::string> error;
  } cases[] = {
      {"finishes its stream", [](QuicTestClient& c) { c.finish(); }, std::nullopt},
      {"closes with NO_ERROR", [](QuicTestClient& c) { c.close(); }, std::nullopt},
      {"closes with application code 0", [](QuicTestClient& c) { c.closeWithApplicationCode(0, "bye"); },
       std::nullopt},
      {"closes with application code 0x10",
       [](QuicTestClient& c) { c.closeWithApplicationCode(0x10, "app crashed"); },
       "iPhone がエラーで接続を閉じました（コード 0x10: app crashed）"},
  };
  // Each case opens a new connection and records accumulate across cases, so the nth case reads
  // record n.
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuicTestClient client;
    ASSERT_EQ(client.connect(clientOptions()), std::nullopt);
    client.send(MessageType::ping, Bytes{});
    auto r = record(n++);
    ASSERT_TRUE(r);
    ASSERT_TRUE(waitUntil([&] { return frameCount(r) == 1; }, 10s));
    c.end(client);
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mutex);
      return r->closedCount == 1;
    }, 10s));
    std::lock_guard lock(mutex);
    // Compares the optionals, so the ordinary ends must leave no error at all, not an empty
    // string.
    EXPECT_EQ(r->closeError, c.error);
  }
}

TEST_F(EndpointTest, EveryOutstandingCompletionFiresWhenTheConnectionEnds) {
  QuicTestClient client;
  ASSERT_EQ(client.connect(clientOptions()), std::nullopt);
  client.send(MessageType::ping, Bytes{});
  auto r = record();
  ASSERT_TRUE(r);
  // 64 sends of 1 MiB each are queued. The client closes after its first byte, and every
  // completion must still fire, sent or not.
  constexpr int sends = 64;
  std::atomic<int> completions{0};
  queue.post([&, c = r->connection] {
    for (int i = 0; i < sends; ++i) c->send(pattern(1024 * 1024, uint8_t(i)), [&] { ++completions; });
  });
  ASSERT_TRUE(client.waitBytes(1, 10s));
  client.close();  // far more queued than the flow-control windows let through
  EXPECT_TRUE(waitUntil([&] { return completions == sends; }, 20s)) << completions;
  std::lock_guard lock(mutex);
  EXPECT_EQ(r->closedCount, 1);
}

TEST_F(EndpointTest, StunLookingDatagramsGoToTheWaiterAndShortOnesAreDropped) {
  std::mutex m;
  std::vector<std::pair<LH::Quic::Address, Bytes>> seen;
  endpoint->setStunWaiter([&](const LH::Quic::Address& from, const Bytes& d) {
    std::lock_guard lock(m);
    seen.emplace_back(from, d);
  });
  UdpPeer peer;
  const Bytes stun = stunMessage(12);
  Bytes wrongLength = stunMessage(12);
  // Byte 3 is the low byte of the length field. It now claims 16 bytes of attributes while 12
  // follow, so the endpoint drops this message. "lh-punch" is only 8 bytes, shorter than a 20-byte
  // STUN header. Only the true stun message may reach the waiter.
  wrongLength[3] = 16;
  peer.sendTo(endpoint->port(), LH::toBytes("lh-punch"));
  peer.sendTo(endpoint->port(), wrongLength);
  peer.sendTo(endpoint->port(), stun);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(m);
    return !seen.empty();
  }));
  LH::Quic::Address from{"127.0.0.1", peer.port()};
  {
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, from);
    EXPECT_EQ(seen[0].second, stun);
  }
  // None of the three datagrams started a QUIC connection.
  EXPECT_EQ(endpoint->connectionCount(), 0u);

  // And datagrams leave from the listener's own port.
  endpoint->sendDatagram(from, LH::toBytes("lh-punch"));
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(LH::toString(got->first), "lh-punch");
  EXPECT_EQ(got->second, endpoint->port());
}

TEST_F(EndpointTest, UnknownVersionsGetVersionNegotiation) {
  UdpPeer peer;
  // A 1200-byte long-header Initial: 0xc0 sets the long-header and fixed bits, bytes 1 to 4 hold a
  // version the endpoint does not know, the DCID length is at byte 5 (DCID at 6 to 13), and the
  // SCID length is at byte 14 (SCID at 15 to 22). Everything else is zero padding.
  Bytes initial(1200, 0);
  initial[0] = 0xc0;
  const uint8_t version[] = {0x1a, 0x2a, 0x3a, 0x4a};
  std::copy(version, version + 4, initial.begin() + 1);
  initial[5] = 8;  // DCID length
  initial[14] = 8;  // SCID length
  peer.sendTo(endpoint->port(), initial);
  auto reply = peer.receive();
  ASSERT_TRUE(reply);
  const Bytes& vn = reply->first;
  // 7 + 8 + 8 is the 23-byte Version Negotiation header (first byte, zero version, two length
  // bytes, two 8-byte IDs). The extra 4 require at least one offered version.
  ASSERT_GE(vn.size(), 7u + 8 + 8 + 4);
  EXPECT_TRUE(vn[0] & 0x80);
  EXPECT_EQ(Bytes(vn.begin() + 1, vn.begin() + 5), (Bytes{0, 0, 0, 0}));
  Bytes tail(vn.end() - 4, vn.end());
  bool offersV1 = false;
  // Versions start after the 23-byte header and are walked 4 bytes at a time, looking for version
  // 1.
  for (size_t i = 1 + 4 + 1 + 8 + 1 + 8; i + 4 <= vn.size(); i += 4)
    offersV1 |= Bytes(vn.begin() + i, vn.begin() + i + 4) == Bytes{0, 0, 0, 1};
  EXPECT_TRUE(offersV1);
}

TEST_F(EndpointTest, SlowIdleTimeOutEndsASilentConnection) {
  QuicTestClient client;
  ASSERT_EQ(client.connect(clientOptions()), std::nullopt);
  client.send(MessageType::ping, Bytes{});
  auto r = record();
  ASSERT_TRUE(r);
  client.abandon();
  // The 40 s wait covers the 15 s idle time-out named in the expected error, with room to spare.
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mutex);
    return r->closedCount == 1;
  }, 40s));
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(r->closeError.has_value());
    EXPECT_EQ(*r->closeError, "iPhone から15秒間何も届かないため、接続が切れました");
  }
  // Once closed, the connection is also removed from the endpoint's count.
  EXPECT_TRUE(waitUntil([&] { return endpoint->connectionCount() == 0; }, 10s));
}

TEST_F(EndpointTest, CancelGivesUpWaitingForAVanishedPeer) {
  QuicTestClient client;
  ASSERT_EQ(client.connect(clientOptions()), std::nullopt);
  client.send(MessageType::ping, Bytes{});
  auto r = record();
  ASSERT_TRUE(r);
  client.abandon();
  std::atomic<bool> completed{false};
  queue.post([&, c = r->connection] {
    c->send(pattern(1024, 3), [&] { completed = true; });
    c->cancel();
  });
  // The acknowledgement never comes: the close goes out after the bounded wait, well before
  // the 15 s idle time-out would have ended the connection.
  EXPECT_TRUE(waitUntil([&] { return endpoint->connectionCount() == 0; }, 12s));
  // The completion fires although the vanished peer never acknowledged the data.
  EXPECT_TRUE(completed);
}

TEST_F(EndpointTest, CommandLineClientSendsHelloAndPrintsFrameTypes) {
  // lh-quic-client is expected to sit next to the test binary, found through /proc/self/exe.
  std::string tool = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lh-quic-client";
  std::optional<std::string> output;
  // run blocks until the tool exits, so it runs on its own thread while the host reads its frames
  // and posts the replies that let it exit.
  std::thread runner([&] {
    output = run(tool + " --port " + std::to_string(endpoint->port()) + " --pin " + identity->fingerprint +
                 " --hello '{\"v\":1}' --frame ping --until helloAck --wait 20");
  });
  auto r = record();
  ASSERT_TRUE(r);
  ASSERT_TRUE(waitUntil([&] { return frameCount(r) == 2; }, 20s));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(r->frames[0].type, MessageType::hello);
    EXPECT_EQ(LH::toString(r->frames[0].payload), "{\"v\":1}");
    EXPECT_EQ(r->frames[1].type, MessageType::ping);
  }
  queue.post([c = r->connection] {
    c->send(LH::Message::frame(MessageType::pong, Bytes{}));
    c->send(LH::Message::frame(MessageType::helloAck, std::string_view("{\"ok\":true}")));
  });
  runner.join();
  ASSERT_TRUE(output.has_value());  // exit status 0: helloAck arrived
  EXPECT_NE(output->find("connected alpn=lh1"), std::string::npos) << *output;
  EXPECT_NE(output->find("frame pong 0"), std::string::npos) << *output;
  // 11 is the byte length of {"ok":true}; the 0 after pong is its empty payload.
  EXPECT_NE(output->find("frame helloAck 11"), std::string::npos) << *output;
}

TEST_F(EndpointTest, ListenSaysWhyItCannot) {
  struct Case {
    const char* what;
    bool badCertificate;
    bool takenPort;
    const char* error;
  };
  // A certificate cut to half its DER cannot be used. Listening on the fixture endpoint's own port
  // must fail as already in use.
  const Case cases[] = {{"port in use", false, true, "in use"}, {"unusable certificate", true, false, "証明書が使えません（"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LH::Bytes der = identity->certificateDer;
    if (c.badCertificate) der.resize(der.size() / 2);
    LH::Quic::Endpoint second(queue, {der, identity->key, true});
    auto error = second.listen(c.takenPort ? endpoint->port() : 0);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.error), std::string::npos) << *error;
  }
}
