// QUIC endpoint on loopback with the project's test client: handshake time (p50/p95 of 200) and
// one-stream throughput host -> client for 100 MB, with and without UDP GSO.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "BenchSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using LHBench::LoopbackListener;
using LHBench::percentile;
constexpr size_t total = 100 * 1000 * 1000;

// The test client sets UDP_GRO on each new socket. The kernel switches its UDP GRO path on with
// the first such socket and off again with the last one closed, which costs the client far more
// than a handshake; one socket of each family held open with GRO keeps it on, so that the figure
// is the host's and not the client's socket set-up.
struct GroKeptOn {
  GroKeptOn() {
    int on = 1;
    for (int family : {AF_INET, AF_INET6}) {
      int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
      fds.push_back(fd);
    }
  }
  ~GroKeptOn() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  std::vector<int> fds;
};

void Handshake(benchmark::State& state) {
  const bool keepGro = state.range(0) != 0;
  std::unique_ptr<GroKeptOn> gro;
  if (keepGro) gro = std::make_unique<GroKeptOn>();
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
// gro_held 0: as the client alone would run (its set-up counted), for comparison.
BENCHMARK(Handshake)->ArgName("gro_held")->Arg(1)->Arg(0)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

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
