// QUIC endpoint on loopback with the project's test client: handshake time (p50/p95 of 200) and
// one-stream throughput host -> client for 100 MB, with and without UDP GSO.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

#include "base/SerialQueue.h"
#include "peers/QuicTestClient.h"
#include "peers/QuicTestIdentity.h"
#include "quic/Endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t total = 100 * 1000 * 1000;
constexpr size_t piece = 1024 * 1024;

struct Host {
  explicit Host(bool gso) : identity(LHTest::makeQuicTestIdentity()) {
    endpoint = std::make_unique<LH::Quic::Endpoint>(queue, LH::Quic::Endpoint::Options{identity.certificateDer, identity.key, gso});
    endpoint->setOnConnection([this](std::shared_ptr<LH::Quic::Connection> c) {
      c->setOnData([](const uint8_t*, size_t) {});
      std::lock_guard lock(mutex);
      connections.push_back(c);
    });
    endpoint->listen(0);
  }
  ~Host() { endpoint.reset(); }
  LHTest::QuicTestClient::Options options() {
    LHTest::QuicTestClient::Options o;
    o.port = endpoint->port();
    o.pin = identity.fingerprint;
    return o;
  }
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

  LH::SerialQueue queue{"server"};
  LHTest::QuicTestIdentity identity;
  std::unique_ptr<LH::Quic::Endpoint> endpoint;
  std::mutex mutex;
  std::vector<std::shared_ptr<LH::Quic::Connection>> connections;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// CPU seconds used so far by the queue's thread.
double queueCpu(LH::SerialQueue& queue) {
  return queue.sync([] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  });
}

void Handshake(benchmark::State& state) {
  Host host(true);
  std::vector<double> ms, wire;
  double cpuBefore = queueCpu(host.queue);
  for (auto _ : state) {
    LHTest::QuicTestClient client;
    auto start = Clock::now();
    auto error = client.connect(host.options());
    auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (error) {
      state.SkipWithError(error->c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1000);
    wire.push_back(double(client.handshakeTime().count()) / 1000);
    client.close();
  }
  state.counters["server_cpu_ms"] = (queueCpu(host.queue) - cpuBefore) * 1000 / double(ms.size());
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["wire_p50_ms"] = percentile(wire, 0.5);
  state.counters["wire_p95_ms"] = percentile(wire, 0.95);
}
BENCHMARK(Handshake)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

void Throughput(benchmark::State& state) {
  const bool gso = state.range(0) != 0;
  Host host(gso);
  std::vector<double> rates;
  for (auto _ : state) {
    LHTest::QuicTestClient client;
    auto options = host.options();
    options.parseFrames = false;
    if (auto error = client.connect(options)) {
      state.SkipWithError(error->c_str());
      return;
    }
    client.send(LH::MessageType::ping, LH::Bytes{});
    auto connection = host.latest();
    // The bytes exist before the clock starts: the figure is the transfer, not the copying.
    auto pieces = std::make_shared<std::vector<LH::Bytes>>();
    for (size_t made = 0; made < total; made += piece) pieces->emplace_back(std::min(piece, total - made), 0x5a);
    auto start = Clock::now();
    host.queue.post([connection, pieces] {
      for (auto& p : *pieces) connection->send(std::move(p));
    });
    if (!client.waitBytes(total, std::chrono::seconds(120))) {
      state.SkipWithError("transfer did not finish");
      return;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    rates.push_back(double(total) / seconds / 1e6);
    client.close();
    {
      std::lock_guard lock(host.mutex);
      host.connections.clear();
    }
  }
  state.counters["MB_per_s"] = percentile(rates, 0.5);
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}
BENCHMARK(Throughput)->ArgName("gso")->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
