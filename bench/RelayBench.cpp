// The QUIC endpoint on loopback reached directly and through the TURN relay (coturn on loopback,
// the host relay bridging its allocation to the listener): handshake and ping p50/p95, 100 MB
// host -> client, and the CPU that the relay queue and coturn spend on it.
// Arg relayed: 0 direct, 1 through coturn.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <vector>

#include "BenchSupport.h"
#include "reachability/HostRelay.h"
#include "support/PrivateCoturn.h"

namespace {

using Clock = std::chrono::steady_clock;
using LHBench::percentile;
using LHBench::processCpuSeconds;
// Decimal: 100,000,000 bytes, so MB_per_s is in millions of bytes.
constexpr size_t total = 100 * 1000 * 1000;

// What the client dials: the listener itself, or coturn's relayed address bridged to it.
struct Path {
  // On any failure, error is set and port stays 0; every benchmark checks error before dialling.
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
    // Held by shared_ptr so that the callback's copy keeps the promise alive; the constructor
    // blocks on the future until the allocation result arrives.
    auto started = std::make_shared<std::promise<std::optional<LH::Candidate>>>();
    auto candidate = started->get_future();
    relay->start({coturn.user(), coturn.secret(), "127.0.0.1", coturn.port()},
                 [started](std::optional<LH::Candidate> c) { started->set_value(c); });
    auto relayed_ = candidate.get();
    // An empty candidate means coturn gave no relayed address.
    if (!relayed_) {
      error = "no allocation";
      return;
    }
    auto permitted = std::make_shared<std::promise<void>>();
    auto done = permitted->get_future();
    relay->turn()->permit({"127.0.0.1"}, [permitted] { permitted->set_value(); });
    done.get();
    // With relaying, the client dials coturn's relayed port and never the listener's own.
    port = uint16_t(relayed_->port);
  }
  LHTest::QuicTestClient::Options options() const {
    LHTest::QuicTestClient::Options o;
    o.port = port;
    // The same pin on both paths, because in both the handshake ends at the listener.
    o.pin = host.identity.fingerprint;
    return o;
  }

  LHBench::LoopbackListener host{true, true};
  LHTest::PrivateCoturn coturn;
  // Members are destroyed in reverse order, so the relay goes before coturn and the listener.
  std::shared_ptr<LH::HostRelay> relay;
  uint16_t port = 0;
  std::string error;
};

// CPU seconds of the relay queue's thread so far.
double relayCpu() { return LH::RelayContext::shared()->sync(LHBench::threadCpuSeconds); }

void Handshake(benchmark::State& state) {
  Path path(state.range(0) != 0);
  if (!path.error.empty()) {
    state.SkipWithError(path.error.c_str());
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    LHTest::QuicTestClient client;
    double handshake = LHBench::timedConnect(state, client, path.options());
    // A negative time ends the run early and leaves the counters unset.
    if (handshake < 0) return;
    ms.push_back(handshake);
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
  // Connected once before the loop, so only the round trips are timed.
  if (auto error = client.connect(path.options())) {
    state.SkipWithError(error->c_str());
    return;
  }
  std::vector<double> ms;
  uint64_t n = 0;
  for (auto _ : state) {
    LH::ByteWriter w;
    w.u64(++n);
    // The clock starts after the payload is built, so each sample is send plus wait for the echo.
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
    double relayBefore = 0, coturnBefore = 0, relayAfter = 0, coturnAfter = 0;
    // The callbacks take CPU readings of the relay queue and of coturn; the difference over the
    // transfer time gives a percentage, for example 0.5 s of CPU during a 2 s transfer gives 25.
    double seconds = LHBench::transferSeconds(
        state, path.host, path.options(), total,
        [&] {
          relayBefore = relayCpu();
          coturnBefore = processCpuSeconds(path.coturn.pid());
        },
        [&] {
          relayAfter = relayCpu();
          coturnAfter = processCpuSeconds(path.coturn.pid());
        });
    if (seconds < 0) return;
    state.SetIterationTime(seconds);
    // For example, 100,000,000 bytes in 0.8 s gives 125 MB/s.
    rates.push_back(double(total) / seconds / 1e6);
    relayPct.push_back((relayAfter - relayBefore) / seconds * 100);
    coturnPct.push_back((coturnAfter - coturnBefore) / seconds * 100);
  }
  // With three iterations, the median is the middle run.
  state.counters["MB_per_s"] = percentile(rates, 0.5);
  // The CPU figures are reported only for the relayed path, where the relay and coturn carry the
  // traffic.
  if (state.range(0) != 0) {
    state.counters["relay_cpu_pct"] = percentile(relayPct, 0.5);
    state.counters["coturn_cpu_pct"] = percentile(coturnPct, 0.5);
  }
  state.SetBytesProcessed(int64_t(total) * state.iterations());
}
BENCHMARK(Throughput)->ArgName("relayed")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
