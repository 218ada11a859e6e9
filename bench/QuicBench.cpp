// QUIC endpoint on loopback with the project's test client: handshake time (p50/p95 of 200) and
// one-stream throughput host -> client for 100 MB, with and without UDP GSO.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "BenchSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using LHBench::LoopbackListener;
using LHBench::percentile;
constexpr size_t total = 100 * 1000 * 1000;

void Handshake(benchmark::State& state) {
  LoopbackListener host(true);
  std::vector<double> ms, wire;
  double cpuBefore = host.queueCpuSeconds();
  for (auto _ : state) {
    LHTest::QuicTestClient client;
    double handshake = LHBench::timedConnect(state, client, host.options());
    if (handshake < 0) return;
    ms.push_back(handshake);
    wire.push_back(double(client.handshakeTime().count()) / 1000);
    client.close();
  }
  state.counters["server_cpu_ms"] = (host.queueCpuSeconds() - cpuBefore) * 1000 / double(ms.size());
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["wire_p50_ms"] = percentile(wire, 0.5);
  state.counters["wire_p95_ms"] = percentile(wire, 0.95);
}
BENCHMARK(Handshake)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

void Throughput(benchmark::State& state) {
  const bool gso = state.range(0) != 0;
  LoopbackListener host(gso);
  std::vector<double> rates;
  for (auto _ : state) {
    double seconds = LHBench::transferSeconds(state, host, host.options(), total);
    if (seconds < 0) return;
    state.SetIterationTime(seconds);
    rates.push_back(double(total) / seconds / 1e6);
  }
  state.counters["MB_per_s"] = percentile(rates, 0.5);
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}
BENCHMARK(Throughput)->ArgName("gso")->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
