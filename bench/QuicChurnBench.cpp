// The QUIC endpoint while others pour in first packets, on loopback: what a waiting place costs,
// how fast handshakes churned from many addresses go through and what the endpoint's thread
// spends on them, and whether ten clients that send 300 ms after their handshake get in (and how
// long their handshake took) under churn from 256 and 1,000 addresses and under genuine first
// packets replayed from 1,000 addresses at 50,000 and 100,000 a second.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <thread>

#include "BenchSupport.h"

namespace {

using namespace std::chrono_literals;
using LHBench::percentile;
using LHBench::SteadyClock;
using LHTest::QuicTestClient;
using LH::Quic::Endpoint;

struct Listener {
  explicit Listener(std::chrono::milliseconds streamWait = 5000ms,
                    Endpoint::Options::Validation validation = Endpoint::Options::Validation::underLoad) {
    Endpoint::Options o{identity.certificateDer, identity.key, true, streamWait};
    o.validation = validation;
    endpoint = std::make_unique<Endpoint>(queue, o);
    endpoint->setOnConnection([this](std::shared_ptr<LH::Quic::Connection> c) {
      std::lock_guard lock(mutex);
      connections.push_back(c);
    });
    endpoint->listen(0);
  }
  ~Listener() { endpoint.reset(); }
  QuicTestClient::Options options() const {
    QuicTestClient::Options o;
    o.port = endpoint->port();
    o.pin = identity.fingerprint;
    return o;
  }
  double cpu() { return queue.sync(LHBench::threadCpuSeconds); }

  LH::SerialQueue queue{"server"};
  LHTest::QuicTestIdentity identity = LHTest::makeQuicTestIdentity();
  std::unique_ptr<Endpoint> endpoint;
  std::mutex mutex;
  std::vector<std::shared_ptr<LH::Quic::Connection>> connections;
};

// Ten clients from 127.20.0.N at once, each sending 300 ms after its handshake; how many are in
// and still open, their handshake times (ms) in `ms`.
size_t lateClients(const QuicTestClient::Options& base, std::vector<double>* ms) {
  constexpr int count = 10;
  std::vector<std::unique_ptr<QuicTestClient>> clients(count);
  std::vector<double> took(count, -1);
  std::vector<std::thread> threads;
  std::atomic<size_t> acked{0};
  for (int n = 0; n < count; ++n) {
    threads.emplace_back([&, n] {
      auto o = base;
      o.source = "127.20.0." + std::to_string(n + 1);
      clients[n] = std::make_unique<QuicTestClient>();
      auto start = SteadyClock::now();
      if (clients[n]->connect(o, 20s)) return;
      took[n] = LHBench::msSince(start);
      std::this_thread::sleep_for(300ms);
      clients[n]->send(LH::MessageType::ping, LH::Bytes{uint8_t(n)});
      if (clients[n]->waitAcked(10s)) ++acked;
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(200ms);
  size_t in = 0;
  for (int n = 0; n < count; ++n) {
    if (took[n] >= 0) ms->push_back(took[n]);
    in += took[n] >= 0 && !clients[n]->connectionClosed();
  }
  return std::min<size_t>(in, acked);
}

// Bytes a waiting connection holds on the endpoint: allocated bytes with 512 quiet handshakes
// waiting (from 64 addresses, 8 each), their clients gone, over the count.
void WaitingPlaceCost(benchmark::State& state) {
  for (auto _ : state) {
    Listener host(60s);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    size_t waiting = 0;
    {
      LHTest::QuicHandshakeFlood flood(host.options(), LHTest::loopbackSources(64));
      flood.run(512, 2000, 32, 60s);
      waiting = host.endpoint->admission().waiting;
      flood.stop();
    }
    std::this_thread::sleep_for(200ms);
    const size_t after = mallinfo2().uordblks;
    state.counters["waiting"] = double(waiting);
    state.counters["place_KiB"] = waiting ? double(after - before) / double(waiting) / 1024 : 0;
    state.counters["budget_places"] = double(Endpoint::maxWaiting);
  }
}
BENCHMARK(WaitingPlaceCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// 50 handshakes at a time from `sources` addresses, none ever sending, for 3 s; then ten late
// clients.
void Churn(benchmark::State& state) {
  const size_t sources = size_t(state.range(0));
  for (auto _ : state) {
    Listener host;
    LHTest::QuicHandshakeFlood churn(host.options(), LHTest::loopbackSources(sources));
    std::thread churning([&] { churn.run(10000000, 1000000, 50, 120s); });
    std::this_thread::sleep_for(500ms);
    const double cpu0 = host.cpu();
    const size_t done0 = churn.completed();
    auto start = SteadyClock::now();
    std::this_thread::sleep_for(2500ms);
    const double seconds = LHBench::msSince(start) / 1000;
    state.counters["churn_per_s"] = double(churn.completed() - done0) / seconds;
    state.counters["endpoint_cpu"] = (host.cpu() - cpu0) / seconds;
    std::vector<double> ms;
    state.counters["clients_in"] = double(lateClients(host.options(), &ms));
    state.counters["handshake_p50_ms"] = percentile(ms, 0.5);
    state.counters["handshake_max_ms"] = percentile(ms, 1.0);
    auto a = host.endpoint->admission();
    state.counters["retries"] = double(a.retries);
    state.counters["refused_waiting"] = double(a.refusedWaiting);
    churn.stop();
    churning.join();
  }
}
BENCHMARK(Churn)->ArgName("sources")->Arg(1)->Arg(256)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Genuine first packets replayed from 1,000 addresses at `rate` a second; then ten late clients.
// validation 0: the default (a Retry under load); 1: never (what the endpoint would do without).
void Replay(benchmark::State& state) {
  const size_t rate = size_t(state.range(0));
  const auto validation =
      state.range(1) ? Endpoint::Options::Validation::never : Endpoint::Options::Validation::underLoad;
  for (auto _ : state) {
    Listener host(5000ms, validation);
    auto captured = LHTest::replayedFirstDatagrams(host.options(), 64, 63);
    LHTest::DatagramSpray replay("127.0.0.1", host.endpoint->port(), LHTest::loopbackSources(1000), captured, rate);
    std::this_thread::sleep_for(500ms);
    const double cpu0 = host.cpu();
    const uint64_t sent0 = replay.sent();
    const uint64_t retries0 = host.endpoint->admission().retries;
    auto start = SteadyClock::now();
    std::this_thread::sleep_for(2000ms);
    const double seconds = LHBench::msSince(start) / 1000;
    state.counters["replayed_per_s"] = double(replay.sent() - sent0) / seconds;
    state.counters["retries_per_s"] = double(host.endpoint->admission().retries - retries0) / seconds;
    state.counters["endpoint_cpu"] = (host.cpu() - cpu0) / seconds;
    std::vector<double> ms;
    state.counters["clients_in"] = double(lateClients(host.options(), &ms));
    state.counters["handshake_p50_ms"] = percentile(ms, 0.5);
    state.counters["handshake_max_ms"] = percentile(ms, 1.0);
  }
}
BENCHMARK(Replay)
    ->ArgNames({"rate", "no_retry"})
    ->Args({50000, 0})
    ->Args({100000, 0})
    ->Args({50000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
