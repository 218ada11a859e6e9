// ctest-lock: notify
// The real host under floods of QUIC handshakes that never open a stream, each kept alive by
// QUIC pings: the host closes them and clients still log in, also while one address churns
// handshakes as fast as the host takes them. The host's resident size is printed for the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "support/HostProcess.h"
#include "support/UpnpLab.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

TEST(HostHandshakeFloodTest, QuietHandshakesAreClosedAndAClientWithTheCodeLogsIn) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  HostProcess host;
  auto error = host.start();
  ASSERT_FALSE(error) << *error;
  const long before = statusKiB(host.pid(), "VmRSS");

  constexpr size_t count = 5000;
  QuicHandshakeFlood flood(host.clientOptions());
  // 500 a second: the flood takes about ten seconds. New handshakes of one address beyond the few
  // the host queues for it are dropped, and a client gives up on some of those.
  const size_t completed = flood.run(count, 500, 32, 120s);
  EXPECT_GT(completed, count / 2);
  const long afterFlood = statusKiB(host.pid(), "VmRSS");

  // The newest quiet ones are still waiting on the host while the client comes in.
  std::string failure;
  auto session = helloSession(host, helloJson(HostProcess::code), "127.0.0.1", &failure);
  EXPECT_TRUE(session.ok()) << failure << " " << session.ack.dump() << "\n" << host.log();

  // Every quiet connection is closed by the host, not by its own idle time-out.
  EXPECT_TRUE(flood.waitOpenAtMost(0, 30s)) << flood.open();
  size_t byHost = 0;
  for (size_t i = 0; i < count; ++i) byHost += flood.ending(i).rfind("closed by the host", 0) == 0;
  EXPECT_EQ(byHost, completed);

  const long peak = statusKiB(host.pid(), "VmHWM");
  const long end = statusKiB(host.pid(), "VmRSS");
  std::printf("host RSS: %.1f MiB before, %.1f MiB after %zu quiet handshakes, %.1f MiB with a session; peak %.1f MiB\n",
              before / 1024.0, afterFlood / 1024.0, count, end / 1024.0, peak / 1024.0);
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_flood_kib", std::to_string(afterFlood));
  RecordProperty("rss_peak_kib", std::to_string(peak));
  // Kept alive, the same flood once held more than 300 MiB.
  EXPECT_LT(afterFlood - before, 64 * 1024) << "host RSS grew by " << (afterFlood - before) / 1024 << " MiB";
  EXPECT_EQ(host.stop(), 0) << host.output();
}

// One address (or many: "IPv4_256" churns from 256 loopback addresses, "IPv6_1000" from 1,000
// /64s) churns handshakes (50 at
// a time, as fast as the host completes them) while clients from other addresses log in, each
// sending its hello 300 ms after its handshake, by code and by a paired token; a session already
// running keeps answering its pings. IPv6 runs in a private network namespace with one /64 per
// client, the churn coming from two addresses of one /64.
class HostChurnTest : public ::testing::TestWithParam<const char*> {
 protected:
  bool ipv6() const { return std::string(GetParam()).rfind("IPv6", 0) == 0; }
  size_t sources() const {
    std::string p = GetParam();
    auto at = p.find('_');
    return at == std::string::npos ? 1 : std::stoul(p.substr(at + 1));
  }
  // Made inside the namespace when there is one: the sockets' threads are born there.
  template <class T>
  std::unique_ptr<T> make(const std::function<std::unique_ptr<T>()>& f) {
    std::unique_ptr<T> out;
    if (ns) ns->inside([&] { out = f(); });
    else out = f();
    return out;
  }
  // Over IPv6 the host's answer leaves from the address it was sent to (the kernel's first rule
  // of source selection), so each client talks to its own address.
  QuicTestClient::Options from(const std::string& source) {
    auto o = host->clientOptions(ipv6() ? source : "127.0.0.1");
    o.source = source;
    return o;
  }
  // "IPv4": 127.0.N.M; "IPv6": fd00:0:0:N::M, each N its own /64.
  std::string address(int n, int m) const {
    return ipv6() ? "fd00:0:0:" + std::to_string(n) + "::" + std::to_string(m)
                  : "127.0." + std::to_string(n) + "." + std::to_string(m);
  }

  std::unique_ptr<NetNamespace> ns;
  std::unique_ptr<HostProcess> host;
};

TEST_P(HostChurnTest, ClientsLogInAndASessionKeepsAnsweringWhileOneAddressChurns) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  constexpr int logins = 10;
  host = std::make_unique<HostProcess>();
  if (ipv6()) {
    if (auto why = UpnpLab::unavailable()) GTEST_SKIP() << *why;
    ns = std::make_unique<NetNamespace>();
    ASSERT_TRUE(ns->made());
    std::string setup = "ip link set lo up";
    for (int n : {1, 9}) setup += " && ip -6 addr add " + address(n, 1) + "/64 dev lo nodad";
    setup += " && ip -6 addr add " + address(9, 2) + "/64 dev lo nodad";
    for (int n = 0; n < 2 * logins; ++n) setup += " && ip -6 addr add " + address(100 + n, 1) + "/64 dev lo nodad";
    // Many churning sources: fd00:1:0:N::1, each N its own /64.
    if (sources() > 1)
      setup += " && for i in $(seq 0 " + std::to_string(sources() - 1) +
               "); do printf 'addr add fd00:1:0:%x::1/64 dev lo nodad\\n' $i; done | ip -6 -batch -";
    ASSERT_TRUE(ns->run(setup)) << setup;
    host->setNetworkNamespace(ns->path());
  }
  auto error = host->start();
  ASSERT_FALSE(error) << *error;

  // The session that keeps running, and the token of its pairing.
  auto live = make<QuicTestClient>([] { return std::make_unique<QuicTestClient>(); });
  ASSERT_FALSE(live->connect(from(address(1, 1))));
  live->send(LH::MessageType::hello, helloJson(HostProcess::code, "いつもの端末", "dev-live").dump());
  auto ack = live->waitFor(LH::MessageType::helloAck, 20s);
  ASSERT_TRUE(ack);
  auto grant = LH::Json::parse(ack->payload.begin(), ack->payload.end(), nullptr, false);
  const std::string token = grant.is_object() ? grant["grant"].value("token", "") : "";
  ASSERT_FALSE(token.empty()) << grant.dump();

  // The churn: from 127.0.9.1, from two addresses of fd00:0:0:9::/64, or from 127.10.X.Y.
  std::vector<std::unique_ptr<QuicHandshakeFlood>> churn;
  if (sources() > 1 && ipv6()) {
    std::vector<std::string> addresses;
    char text[40];
    for (size_t i = 0; i < sources(); ++i) {
      std::snprintf(text, sizeof text, "fd00:1:0:%zx::1", i);
      addresses.push_back(text);
    }
    auto o = host->clientOptions();
    o.host.clear();  // each talks to its own address
    churn.push_back(make<QuicHandshakeFlood>([&] { return std::make_unique<QuicHandshakeFlood>(o, addresses); }));
  } else if (sources() > 1) {
    churn.push_back(std::make_unique<QuicHandshakeFlood>(host->clientOptions(), loopbackSources(sources())));
  } else {
    for (int m = 1; m <= (ipv6() ? 2 : 1); ++m)
      churn.push_back(
          make<QuicHandshakeFlood>([&] { return std::make_unique<QuicHandshakeFlood>(from(address(9, m))); }));
  }
  std::vector<std::thread> churning;
  for (auto& c : churn)
    churning.emplace_back([&c, workers = 50 / churn.size()] { c->run(1000000, 100000, workers, 60s); });
  auto churned = [&] {
    size_t n = 0;
    for (auto& c : churn) n += c->completed();
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return churned() >= 200; }, 20s)) << churned();

  // Pings of the running session, one at a time.
  std::vector<double> rtt;
  for (uint64_t i = 0; i < 20; ++i) {
    LH::ByteWriter w;
    w.u64(i);
    auto stamp = w.take();
    auto sent = std::chrono::steady_clock::now();
    live->send(LH::MessageType::ping, stamp);
    bool answered = false;
    while (!answered) {
      auto pong = live->waitFor(LH::MessageType::pong, 5s);
      if (!pong) break;
      answered = pong->payload == stamp;
    }
    EXPECT_TRUE(answered) << "ping " << i;
    rtt.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_for(50ms);
  }

  // Then the logins, all at once, each from its own address.
  std::atomic<int> byCode{0}, byToken{0};
  std::vector<std::string> failures(2 * logins);
  std::vector<std::thread> clients;
  for (int n = 0; n < 2 * logins; ++n) {
    clients.emplace_back([&, n] {
      const bool withToken = n >= logins;
      auto client = make<QuicTestClient>([] { return std::make_unique<QuicTestClient>(); });
      if (auto e = client->connect(from(address(100 + n, 1)), 20s)) {
        failures[n] = "connect: " + *e;
        return;
      }
      std::this_thread::sleep_for(300ms);
      auto hello = withToken ? helloJson("", "いつもの端末", "dev-live", {{"token", token}})
                             : helloJson(HostProcess::code, "端末" + std::to_string(n), "dev-" + std::to_string(n));
      client->send(LH::MessageType::hello, hello.dump());
      auto answer = client->waitFor(LH::MessageType::helloAck, 20s);
      auto json = answer ? LH::Json::parse(answer->payload.begin(), answer->payload.end(), nullptr, false)
                         : LH::Json();
      if (json.is_object() && json.value("ok", false)) ++(withToken ? byToken : byCode);
      else failures[n] = answer ? json.dump() : "no helloAck: " + client->closeReason();
    });
  }
  for (auto& t : clients) t.join();
  const size_t total = churned();
  for (auto& c : churn) c->stop();
  for (auto& t : churning) t.join();

  EXPECT_EQ(byCode, logins);
  EXPECT_EQ(byToken, logins);
  for (int n = 0; n < 2 * logins; ++n)
    if (!failures[n].empty()) ADD_FAILURE() << "client " << n << ": " << failures[n];
  std::sort(rtt.begin(), rtt.end());
  std::printf("%s: %zu churned handshakes; session pings p50 %.1f ms, max %.1f ms\n", GetParam(), total,
              rtt[rtt.size() / 2], rtt.back());
  RecordProperty("churned_handshakes", std::to_string(total));
  RecordProperty("ping_p50_us", std::to_string(int(rtt[rtt.size() / 2] * 1000)));
  RecordProperty("ping_max_us", std::to_string(int(rtt.back() * 1000)));
  EXPECT_TRUE(host->running());
  EXPECT_EQ(host->stop(), 0) << host->output();
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, HostChurnTest, ::testing::Values("IPv4", "IPv6", "IPv4_256", "IPv4_1000", "IPv6_1000"),
                         [](const auto& info) { return std::string(info.param); });

// Ten logins, all at once, each from its own address (127.20.0.N), sending its hello `late` after
// its handshake: how many were let in, with the failures.
int lateLogins(const HostProcess& host, std::chrono::milliseconds late, std::vector<std::string>* failures) {
  constexpr int count = 10;
  std::atomic<int> in{0};
  failures->assign(count, "");
  std::vector<std::thread> clients;
  for (int n = 0; n < count; ++n) {
    clients.emplace_back([&, n] {
      auto o = host.clientOptions();
      o.source = "127.20.0." + std::to_string(n + 1);
      QuicTestClient client;
      if (auto e = client.connect(o, 20s)) {
        (*failures)[n] = "connect: " + *e;
        return;
      }
      std::this_thread::sleep_for(late);
      client.send(LH::MessageType::hello, helloJson(HostProcess::code, "端末" + std::to_string(n), "dev-" + std::to_string(n)).dump());
      auto answer = client.waitFor(LH::MessageType::helloAck, 20s);
      auto json = answer ? LH::Json::parse(answer->payload.begin(), answer->payload.end(), nullptr, false) : LH::Json();
      if (json.is_object() && json.value("ok", false)) ++in;
      else (*failures)[n] = answer ? json.dump() : "no helloAck: " + client.closeReason();
    });
  }
  for (auto& t : clients) t.join();
  return in;
}

std::string describe(const std::vector<std::string>& failures) {
  std::string out;
  for (size_t n = 0; n < failures.size(); ++n)
    if (!failures[n].empty()) out += "client " + std::to_string(n) + ": " + failures[n] + "\n";
  return out;
}

// Genuine first packets, captured once, and forged copies of them, replayed from 1,000 loopback
// addresses as fast as 50,000 and 100,000 a second: logins get in, with their hello at once and 300 ms late.
TEST(HostHandshakeFloodTest, LoginsGetInWhileGenuineFirstPacketsAreReplayedFromManySources) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  HostProcess host;
  auto error = host.start();
  ASSERT_FALSE(error) << *error;
  auto captured = replayedFirstDatagrams(host.clientOptions(), 64, 63);
  for (size_t rate : {50000, 100000}) {
    SCOPED_TRACE(rate);
    DatagramSpray replay("127.0.0.1", host.clientOptions().port, loopbackSources(1000), captured, rate);
    std::this_thread::sleep_for(500ms);
    for (auto late : {0ms, 300ms}) {
      std::vector<std::string> failures;
      const auto in = lateLogins(host, late, &failures);
      std::printf("%zu first packets a second, hello %d ms after the handshake: %d of 10 in\n", rate,
                  int(late.count()), int(in));
      EXPECT_EQ(in, 10) << describe(failures) << host.log();
    }
    std::printf("%zu first packets a second: %llu replayed\n", rate, static_cast<unsigned long long>(replay.sent()));
  }
  EXPECT_TRUE(host.running());
  EXPECT_EQ(host.stop(), 0) << host.output();
}

// Junk first packets of 65,000 bytes from 256 addresses: the host keeps none of their bytes.
TEST(HostHandshakeFloodTest, OversizeFirstPacketsDoNotGrowTheHost) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  HostProcess host;
  auto error = host.start();
  ASSERT_FALSE(error) << *error;
  const auto variants = oversizeFirstDatagrams();
  const long before = statusKiB(host.pid(), "VmRSS");
  long peak = before;
  {
    DatagramSpray spray("127.0.0.1", host.clientOptions().port, loopbackSources(256), variants, 20000);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(100ms);
      peak = std::max(peak, statusKiB(host.pid(), "VmRSS"));
    }
  }
  std::string failure;
  auto session = helloSession(host, helloJson(HostProcess::code), "127.0.0.1", &failure);
  EXPECT_TRUE(session.ok()) << failure;
  std::printf("host RSS %.1f MiB before, peak %.1f MiB under 65,000-byte first packets\n", before / 1024.0,
              peak / 1024.0);
  RecordProperty("rss_growth_kib", std::to_string(peak - before));
  EXPECT_LT(peak - before, 16 * 1024) << "host RSS grew by " << (peak - before) / 1024 << " MiB";
  EXPECT_EQ(host.stop(), 0) << host.output();
}

}  // namespace
