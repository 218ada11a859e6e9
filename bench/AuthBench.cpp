// The real host on loopback with the project's QUIC client: the authentication round trip
// (connect + hello -> helloAck, p50/p95 of 200, paired token and code), and a paired session's
// ping round trip while 10,000 failed attempts arrive from other clients.
// Run beside the test peers (scripts/with-peers) so the host has its X server and buses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/HostProcess.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;
HostProcess* gHost = nullptr;
std::string gToken;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double msSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// One connect + hello -> helloAck; milliseconds, or a negative value on failure (or on a
// refusal when `mustSucceed`).
double authenticate(QuicTestClient& client, const Json& hello, bool mustSucceed = false) {
  auto start = SteadyClock::now();
  if (client.connect(gHost->clientOptions(), 20s)) return -1;
  client.send(MessageType::hello, hello.dump());
  auto ack = client.waitFor(MessageType::helloAck, 20s);
  double ms = msSince(start);
  if (!ack) return -1;
  if (mustSucceed && Json::parse(toString(ack->payload), nullptr, false).value("ok", false) != true) return -1;
  return ms;
}

void report(benchmark::State& state, const std::vector<double>& ms, const char* prefix = "") {
  state.counters[std::string(prefix) + "p50_ms"] = percentile(ms, 0.5);
  state.counters[std::string(prefix) + "p95_ms"] = percentile(ms, 0.95);
  state.counters[std::string(prefix) + "max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

// Each success replaces the previous session of the same device, as a phone reconnecting would.
void AuthRoundTrip(benchmark::State& state) {
  const bool token = state.range(0) == 1;
  std::vector<double> ms, handshake;
  for (auto _ : state) {
    QuicTestClient client;  // its thread and reactor are made before the clock starts
    // Registering again replaces the pairing of that device id: keep the token's device apart.
    Json hello = token ? helloJson("", "計測端末", "bench-1", {{"token", gToken}})
                       : helloJson(HostProcess::code, "計測端末2", "bench-2");
    double t = authenticate(client, hello, true);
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

// Ping round trips of a paired session until `done`; milliseconds each.
std::vector<double> pings(QuicTestClient& client, const std::function<bool()>& done) {
  std::vector<double> ms;
  uint64_t n = 0;
  while (!done()) {
    ByteWriter w;
    w.u64(++n);
    Bytes stamp = w.take();
    auto start = SteadyClock::now();
    client.send(MessageType::ping, stamp);
    bool answered = false;
    while (auto pong = client.waitFor(MessageType::pong, 20s)) {
      if (pong->payload == stamp) {
        answered = true;
        break;
      }
    }
    if (!answered) {
      std::fprintf(stderr, "ping %llu unanswered after %zu answered (%s)\n", (unsigned long long)n, ms.size(),
                   client.connectionClosed() ? client.closeReason().c_str() : "connection open");
      return {};
    }
    ms.push_back(msSince(start));
    std::this_thread::sleep_for(5ms);  // a phone pings now and then, not in a tight loop
  }
  return ms;
}

void PingDuringFlood(benchmark::State& state) {
  const int attempts = int(state.range(0));
  constexpr int kThreads = 4;
  for (auto _ : state) {
    QuicTestClient session;
    if (authenticate(session, helloJson("", "計測端末", "bench-1", {{"token", gToken}}), true) < 0) {
      state.SkipWithError("the paired session did not start");
      return;
    }
    auto quietUntil = SteadyClock::now() + 3s;
    auto quiet = pings(session, [&] { return SteadyClock::now() >= quietUntil; });
    if (quiet.empty()) {
      state.SkipWithError("a ping went unanswered before the flood");
      return;
    }

    std::atomic<int> done{0}, failed{0};
    auto start = SteadyClock::now();
    std::vector<std::thread> flood;
    for (int t = 0; t < kThreads; ++t) {
      flood.emplace_back([&, t] {
        for (int i = t; i < attempts; i += kThreads) {
          QuicTestClient c;
          if (authenticate(c, helloJson("00000" + std::to_string(i % 10), "攻撃", "flood")) < 0) ++failed;
          c.close();
          ++done;
        }
      });
    }
    auto during = pings(session, [&] { return done.load() >= attempts; });
    for (auto& t : flood) t.join();
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.SetIterationTime(seconds);
    if (during.empty()) {
      std::string log = gHost->log();
      std::fprintf(stderr, "%s\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
      state.SkipWithError("a ping went unanswered during the flood");
      return;
    }
    // The paired device coming back right after the flood.
    QuicTestClient again;
    double back = authenticate(again, helloJson("", "計測端末", "bench-1", {{"token", gToken}}), true);
    state.counters["reauth_after_ms"] = back;
    report(state, quiet, "quiet_");
    report(state, during, "flood_");
    state.counters["attempts_per_s"] = attempts / seconds;
    state.counters["unanswered_attempts"] = failed.load();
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
