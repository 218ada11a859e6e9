// The real host on loopback with the project's QUIC client: the authentication round trip
// (connect + hello -> helloAck, p50/p95 of 200, paired token and code), and a paired session's
// ping round trip while 10,000 failed attempts arrive from other clients.
// Run beside the test peers (scripts/with-peers) so the host has its X server and buses.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "support/HostProcess.h"

using namespace LH;
using namespace LHTest;
using namespace LHBench;
using namespace std::chrono_literals;

namespace {

HostProcess* gHost = nullptr;
std::string gToken;

// Each success replaces the previous session of the same device, as a phone reconnecting would.
void AuthRoundTrip(benchmark::State& state) {
  const bool token = state.range(0) == 1;
  std::vector<double> ms, handshake;
  for (auto _ : state) {
    QuicTestClient client;  // its thread and reactor are made before the clock starts
    // Registering again replaces the pairing of that device id: keep the token's device apart.
    Json hello = token ? helloJson("", "計測端末", "bench-1", {{"token", gToken}})
                       : helloJson(HostProcess::code, "計測端末2", "bench-2");
    double t = authenticate(client, gHost->clientOptions(), hello, true);
    if (t < 0) {
      state.SkipWithError("no helloAck");
      return;
    }
    ms.push_back(t);
    handshake.push_back(double(client.handshakeTime().count()) / 1000);
    state.SetIterationTime(t / 1000);
  }
  report(state, ms);
  // The QUIC handshake's share (first Initial to completion); the rest is hello -> helloAck.
  state.counters["handshake_p50_ms"] = percentile(handshake, 0.5);
}
BENCHMARK(AuthRoundTrip)->ArgName("token")->Arg(1)->Arg(0)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

void PingDuringFlood(benchmark::State& state) {
  for (auto _ : state) {
    auto during = pingDuringFlood(state, gHost->clientOptions(), gToken, int(state.range(0)), [] {
      std::string log = gHost->log();
      std::fprintf(stderr, "%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    });
    if (during.empty()) return;
    state.counters["pings_during"] = double(during.size());
  }
}
BENCHMARK(PingDuringFlood)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  HostProcess host;
  if (auto error = host.start()) {
    std::fprintf(stderr, "the host did not start: %s\n", error->c_str());
    return 1;
  }
  gHost = &host;
  {
    auto first = helloSession(host, helloJson(HostProcess::code, "計測端末", "bench-1"));
    gToken = first.token();
    if (gToken.empty()) {
      std::fprintf(stderr, "the first registration was not granted a token: %s\n", first.ack.dump().c_str());
      return 1;
    }
    first.client->close();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // SIGTERM is handled on the main thread: after a flood it first works off the history records.
  auto stopping = SteadyClock::now();
  int status = host.stop(120s);
  std::fprintf(stderr, "the host took %.1f s to stop\n", msSince(stopping) / 1000);
  if (status != 0) std::fprintf(stderr, "the host exited with %d\n", status);
  return status == 0 ? 0 : 1;
}
