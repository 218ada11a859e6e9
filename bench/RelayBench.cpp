// The QUIC endpoint on loopback reached directly and through the TURN relay (coturn on loopback,
// the host relay bridging its allocation to the listener): handshake and ping p50/p95, 100 MB
// host -> client, and the CPU that the relay queue and coturn spend on it.
// Arg relayed: 0 direct, 1 through coturn.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/SerialQueue.h"
#include "peers/QuicTestClient.h"
#include "peers/QuicTestIdentity.h"
#include "quic/Endpoint.h"
#include "reachability/HostRelay.h"
#include "support/PrivateCoturn.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t total = 100 * 1000 * 1000;
constexpr size_t piece = 1024 * 1024;

// The listener: echoes whatever a client sends (a ping frame comes back as itself).
struct Host {
  Host() : identity(LHTest::makeQuicTestIdentity()) {
    endpoint = std::make_unique<LH::Quic::Endpoint>(queue, LH::Quic::Endpoint::Options{identity.certificateDer, identity.key});
    endpoint->setOnConnection([this](std::shared_ptr<LH::Quic::Connection> c) {
      std::weak_ptr<LH::Quic::Connection> weak = c;
      c->setOnData([weak, this](const uint8_t* data, size_t size) {
        if (echo)
          if (auto connection = weak.lock()) connection->send(LH::Bytes(data, data + size));
      });
      std::lock_guard lock(mutex);
      connections.push_back(c);
    });
    endpoint->listen(0);
  }
  ~Host() { endpoint.reset(); }
  std::shared_ptr<LH::Quic::Connection> latest() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!connections.empty()) return connections.back();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }
  void forget() {
    std::lock_guard lock(mutex);
    connections.clear();
  }

  LH::SerialQueue queue{"server"};
  LHTest::QuicTestIdentity identity;
  std::unique_ptr<LH::Quic::Endpoint> endpoint;
  std::mutex mutex;
  std::vector<std::shared_ptr<LH::Quic::Connection>> connections;
  std::atomic<bool> echo{true};
};

// What the client dials: the listener itself, or coturn's relayed address bridged to it.
struct Path {
  explicit Path(bool relayed) {
    if (!relayed) {
      port = host.endpoint->port();
      return;
    }
    if (auto why = LHTest::PrivateCoturn::unavailable()) {
      error = *why;
      return;
    }
    if (!coturn.start()) {
      error = "coturn did not start";
      return;
    }
    relay = LH::HostRelay::make(host.endpoint->port());
    auto started = std::make_shared<std::promise<std::optional<LH::Candidate>>>();
    auto candidate = started->get_future();
    relay->start({coturn.user(), coturn.secret(), "127.0.0.1", coturn.port()},
                 [started](std::optional<LH::Candidate> c) { started->set_value(c); });
    auto relayed_ = candidate.get();
    if (!relayed_) {
      error = "no allocation";
      return;
    }
    auto permitted = std::make_shared<std::promise<void>>();
    auto done = permitted->get_future();
    relay->turn()->permit({"127.0.0.1"}, [permitted] { permitted->set_value(); });
    done.get();
    port = uint16_t(relayed_->port);
  }
  LHTest::QuicTestClient::Options options(bool parseFrames = true) const {
    LHTest::QuicTestClient::Options o;
    o.port = port;
    o.pin = host.identity.fingerprint;
    o.parseFrames = parseFrames;
    return o;
  }

  Host host;
  LHTest::PrivateCoturn coturn;
  std::shared_ptr<LH::HostRelay> relay;
  uint16_t port = 0;
  std::string error;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// CPU seconds of the relay queue's thread so far.
double relayCpu() {
  return LH::RelayContext::shared()->sync([] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  });
}

// CPU seconds of a process so far (user + system), or 0 when it cannot be read.
double processCpu(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void Handshake(benchmark::State& state) {
  Path path(state.range(0) != 0);
  if (!path.error.empty()) {
    state.SkipWithError(path.error.c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    LHTest::QuicTestClient client;
    auto start = Clock::now();
    auto error = client.connect(path.options());
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (error) {
      state.SkipWithError(error->c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
    client.close();
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(Handshake)->ArgName("relayed")->Arg(0)->Arg(1)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// Round trips of a small frame on an open connection, echoed by the listener.
void Ping(benchmark::State& state) {
  Path path(state.range(0) != 0);
  if (!path.error.empty()) {
    state.SkipWithError(path.error.c_str());
    return;
  }
  LHTest::QuicTestClient client;
  if (auto error = client.connect(path.options())) {
    state.SkipWithError(error->c_str());
    return;
  }
  std::vector<double> ms;
  uint64_t n = 0;
  for (auto _ : state) {
    LH::ByteWriter w;
    w.u64(++n);
    auto start = Clock::now();
    client.send(LH::MessageType::ping, w.data());
    auto echo = client.waitFor(LH::MessageType::ping);
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!echo) {
      state.SkipWithError("no echo");
      return;
    }
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  client.close();
}
BENCHMARK(Ping)->ArgName("relayed")->Arg(0)->Arg(1)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void Throughput(benchmark::State& state) {
  Path path(state.range(0) != 0);
  if (!path.error.empty()) {
    state.SkipWithError(path.error.c_str());
    return;
  }
  path.host.echo = false;
  std::vector<double> rates, relayPct, coturnPct;
  for (auto _ : state) {
    LHTest::QuicTestClient client;
    if (auto error = client.connect(path.options(false))) {
      state.SkipWithError(error->c_str());
      return;
    }
    client.send(LH::MessageType::ping, LH::Bytes{});
    auto connection = path.host.latest();
    // The bytes exist before the clock starts: the figure is the transfer, not the copying.
    auto pieces = std::make_shared<std::vector<LH::Bytes>>();
    for (size_t made = 0; made < total; made += piece) pieces->emplace_back(std::min(piece, total - made), 0x5a);
    double relayBefore = relayCpu(), coturnBefore = processCpu(path.coturn.pid());
    auto start = Clock::now();
    path.host.queue.post([connection, pieces] {
      for (auto& p : *pieces) connection->send(std::move(p));
    });
    if (!client.waitBytes(total, std::chrono::seconds(120))) {
      state.SkipWithError("transfer did not finish");
      return;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    rates.push_back(double(total) / seconds / 1e6);
    relayPct.push_back((relayCpu() - relayBefore) / seconds * 100);
    coturnPct.push_back((processCpu(path.coturn.pid()) - coturnBefore) / seconds * 100);
    client.close();
    path.host.forget();
  }
  state.counters["MB_per_s"] = percentile(rates, 0.5);
  if (state.range(0) != 0) {
    state.counters["relay_cpu_pct"] = percentile(relayPct, 0.5);
    state.counters["coturn_cpu_pct"] = percentile(coturnPct, 0.5);
  }
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}
BENCHMARK(Throughput)->ArgName("relayed")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
