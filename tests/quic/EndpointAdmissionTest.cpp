// Who gets a place while others pour in first packets: handshakes churned from many addresses,
// genuine first packets replayed from many forged ones, oversize junk, a relay's flows standing
// for many peers. A client that sends its first stream data 300 ms after its handshake, as on a
// real network, gets in all the same.
#include <asio/ip/udp.hpp>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "quic/QuicFixture.h"

using namespace LHTest;
using namespace std::chrono_literals;
using LH::Bytes;
using LH::MessageType;

namespace {

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class EndpointAdmissionTest : public QuicFixture {
 protected:
  // Ten clients from 127.20.0.N at once, each sending a ping `late` after its handshake: how many
  // were handed over and are still open, with the failures.
  size_t lateClients(std::chrono::milliseconds late, std::vector<std::string>* failures,
                     std::function<QuicTestClient::Options(int)> options = {}) {
    constexpr int count = 10;
    std::vector<std::unique_ptr<QuicTestClient>> clients(count);
    std::vector<std::thread> threads;
    failures->assign(count, "");
    for (int n = 0; n < count; ++n) {
      threads.emplace_back([&, n] {
        auto o = options ? options(n) : clientOptions();
        if (!options) o.source = "127.20.0." + std::to_string(n + 1);
        clients[n] = std::make_unique<QuicTestClient>();
        if (auto e = clients[n]->connect(o, 20s)) {
          (*failures)[n] = "connect: " + *e;
          return;
        }
        std::this_thread::sleep_for(late);
        clients[n]->send(MessageType::ping, Bytes{uint8_t(n)});
        if (!clients[n]->waitAcked(10s)) (*failures)[n] = "ping not acknowledged: " + clients[n]->closeReason();
      });
    }
    for (auto& t : threads) t.join();
    // Whoever was handed over with its ping still has its connection a moment later.
    std::this_thread::sleep_for(200ms);
    size_t in = 0;
    for (int n = 0; n < count; ++n) {
      if (!(*failures)[n].empty()) continue;
      if (clients[n]->connectionClosed()) (*failures)[n] = "closed: " + clients[n]->closeReason();
      else ++in;
    }
    return in;
  }
  static std::string describe(const std::vector<std::string>& failures) {
    std::string out;
    for (size_t n = 0; n < failures.size(); ++n)
      if (!failures[n].empty()) out += "client " + std::to_string(n) + ": " + failures[n] + "\n";
    return out;
  }
};

// 50 handshakes at a time, as fast as the endpoint completes them, none ever sending on a stream.
TEST_F(EndpointAdmissionTest, ClientsThatSendLateGetInWhileManySourcesChurnHandshakes) {
  for (size_t sources : {256, 1000}) {
    SCOPED_TRACE(sources);
    QuicHandshakeFlood churn(clientOptions(), loopbackSources(sources));
    std::thread churning([&] { churn.run(1000000, 100000, 50, 60s); });
    ASSERT_TRUE(waitUntil([&] { return churn.completed() >= 500; }, 30s)) << churn.completed();
    std::vector<std::string> failures;
    const size_t in = lateClients(300ms, &failures);
    const size_t churned = churn.completed();
    churn.stop();
    churning.join();
    EXPECT_EQ(in, 10u) << describe(failures);
    std::printf("%zu sources: %zu churned handshakes, %zu of 10 late clients in\n", sources, churned, in);
  }
}

// Genuine first packets, captured once, and forged copies of them, sent again and again from
// 1,000 addresses: each would begin a handshake whose answers go nowhere, or cost one that fails.
TEST_F(EndpointAdmissionTest, ClientsGetInWhileGenuineFirstPacketsAreReplayedFromManySources) {
  auto captured = replayedFirstDatagrams(clientOptions(), 64, 63);
  ASSERT_GE(captured.front().size(), 1200u);
  for (size_t rate : {50000, 100000}) {
    SCOPED_TRACE(rate);
    DatagramSpray replay("127.0.0.1", endpoint->port(), loopbackSources(1000), captured, rate);
    std::this_thread::sleep_for(500ms);
    for (auto late : {0ms, 300ms}) {
      std::vector<std::string> failures;
      const auto in = lateClients(late, &failures);
      std::printf("%zu first packets a second, hello %d ms after the handshake: %d of 10 in\n", rate,
                  int(late.count()), int(in));
      EXPECT_EQ(in, 10u) << describe(failures);
    }
    std::printf("%zu first packets a second: %llu replayed\n", rate, static_cast<unsigned long long>(replay.sent()));
  }
  // Their addresses were checked with a Retry: nothing was begun or kept for the replays.
  auto admission = endpoint->admission();
  EXPECT_GT(admission.retries, 10000u);
  EXPECT_EQ(admission.queuedFirstBytes, 0u);
}

// Once addresses are checked, a client follows the Retry and is served as before; the endpoint
// answered its first Initial with nothing but the Retry.
TEST_F(EndpointAdmissionTest, AClientFollowsARetryAndIsServed) {
  endpoint.reset();
  LH::Quic::Endpoint::Options o{identity->certificateDer, identity->key};
  o.validation = LH::Quic::Endpoint::Options::Validation::always;
  endpoint = std::make_unique<LH::Quic::Endpoint>(queue, o);
  endpoint->setOnConnection([this](std::shared_ptr<LH::Quic::Connection> c) {
    auto record = std::make_shared<Record>();
    record->connection = c;
    std::lock_guard lock(mutex);
    records.push_back(record);
  });
  ASSERT_EQ(endpoint->listen(0), std::nullopt);
  QuicTestClient client;
  ASSERT_EQ(client.connect(clientOptions()), std::nullopt);
  EXPECT_TRUE(client.retried());
  client.send(MessageType::hello, std::string_view("{}"));
  auto r = record();
  ASSERT_TRUE(r);
  queue.post([c = r->connection] { c->send(LH::Message::frame(MessageType::helloAck, std::string_view("{}"))); });
  EXPECT_TRUE(client.waitFor(MessageType::helloAck, 10s));
  EXPECT_EQ(endpoint->admission().retries, 1u);
}

TEST_F(EndpointAdmissionTest, OversizeFirstPacketsAreNotKept) {
  const auto variants = oversizeFirstDatagrams();
  const long before = rssKiB();
  long peak = before;
  {
    DatagramSpray spray("127.0.0.1", endpoint->port(), loopbackSources(256), variants, 20000);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(100ms);
      peak = std::max(peak, rssKiB());
    }
  }
  // Nothing of them was kept, and a client still gets in.
  EXPECT_EQ(endpoint->admission().queuedFirstBytes, 0u);
  std::vector<std::string> failures;
  EXPECT_EQ(lateClients(0ms, &failures), 10u) << describe(failures);
  std::printf("RSS %.1f MiB before, peak %.1f MiB under 65,000-byte first packets\n", before / 1024.0, peak / 1024.0);
  // Queued whole they once held about 64 MiB.
  EXPECT_LT(peak - before, 16 * 1024) << "grew by " << (peak - before) / 1024 << " MiB";
}

// A refusal (or takenOver) goes out, then the graceful end: a client that reads its stream only
// a while after the host's data was acknowledged, and loses what it has not read once the
// connection closes, still reads it.
TEST_F(EndpointAdmissionTest, AClientThatReadsLateStillReadsWhatCameBeforeAGracefulEnd) {
  constexpr int rounds = 100;
  int read = 0;
  for (int i = 0; i < rounds; ++i) {
    auto options = clientOptions();
    options.dropUnreadOnClose = true;
    QuicTestClient client;
    ASSERT_EQ(client.connect(options), std::nullopt);
    client.send(MessageType::hello, std::string_view("{}"));
    auto r = record(size_t(i));
    ASSERT_TRUE(r);
    queue.post([c = r->connection, i] {
      c->send(LH::Message::frame(i % 2 ? MessageType::takenOver : MessageType::helloAck,
                                 std::string_view("{\"ok\":false}")));
      c->cancel();
    });
    // Reading late: the host's data and FIN arrived and were acknowledged meanwhile.
    ASSERT_TRUE(waitUntil([&] { return client.streamFinished(); }, 10s));
    std::this_thread::sleep_for(100ms);
    if (client.nextFrame(0ms)) ++read;
    client.close();
  }
  EXPECT_EQ(read, rounds);
}

// Every relayed peer reaches the endpoint from 127.0.0.1, each on its own port: one peer whose
// 32 flows churn handshakes keeps neither the others out nor them from being told apart.
TEST_F(EndpointAdmissionTest, RelayedPeersEachHaveTheirOwnShare) {
  std::mutex portsMutex;
  std::map<uint16_t, LH::Quic::Address> relayed;  // the other peers' flows
  endpoint.reset();
  endpoint = std::make_unique<LH::Quic::Endpoint>(
      queue, LH::Quic::Endpoint::Options{identity->certificateDer, identity->key, true, 60s});
  endpoint->setOnConnection([this](std::shared_ptr<LH::Quic::Connection> c) {
    auto record = std::make_shared<Record>();
    record->connection = c;
    std::lock_guard lock(mutex);
    records.push_back(record);
  });
  endpoint->setRelayedPeer([&](const LH::Quic::Address& from) -> std::optional<LH::Quic::Address> {
    if (from.ip != "127.0.0.1") return std::nullopt;
    std::lock_guard lock(portsMutex);
    auto it = relayed.find(from.port);
    if (it != relayed.end()) return it->second;
    return LH::Quic::Address{"203.0.113.9", 40000};  // the churning peer, whatever its flow
  });
  ASSERT_EQ(endpoint->listen(0), std::nullopt);

  QuicHandshakeFlood churn(clientOptions(), std::vector<std::string>(32, "127.0.0.1"));
  std::thread churning([&] { churn.run(1000000, 100000, 50, 60s); });
  ASSERT_TRUE(waitUntil([&] { return churn.completed() >= 300; }, 30s)) << churn.completed();
  // The other peers' flows: ports taken for them before they send anything.
  std::vector<uint16_t> ports;
  for (int n = 0; n < 10; ++n) {
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ports.push_back(probe.local_endpoint().port());
    std::lock_guard lock(portsMutex);
    relayed[ports.back()] = {"198.51.100." + std::to_string(n + 1), uint16_t(50000 + n)};
  }
  std::vector<std::string> failures;
  const size_t in = lateClients(300ms, &failures, [&](int n) {
    auto o = clientOptions();
    o.source = "127.0.0.1";
    o.sourcePort = ports[n];
    return o;
  });
  const size_t churned = churn.completed();
  churn.stop();
  churning.join();
  EXPECT_EQ(in, 10u) << describe(failures);
  std::printf("%zu handshakes churned by one relayed peer; %zu of 10 other relayed peers in\n", churned, in);

  // Each is told apart by the peer it stands for; its sends still go to its flow.
  std::lock_guard lock(mutex);
  std::set<std::string> peers;
  for (const auto& r : records) {
    EXPECT_EQ(r->connection->remote().ip, "127.0.0.1");
    if (auto peer = r->connection->relayedPeer()) peers.insert(peer->ip);
  }
  for (int n = 0; n < 10; ++n) EXPECT_TRUE(peers.count("198.51.100." + std::to_string(n + 1))) << n;
}

}  // namespace
