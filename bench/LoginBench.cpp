// A code login's cost on the real host's main thread with 2, 200 and 2,000 paired devices, the
// main window open at launch: the main thread's CPU time from the hello until the tick after it
// has brought the new pairing to the window, less the idle rate of the same host. Goal: the same
// at 2,000 as at 2 (counter ratio_to_2, about 1), and the helloAck's time alongside.
// Run beside the test peers (scripts/with-peers).
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "BenchSupport.h"
#include "support/HostProcess.h"
#include "support/PairingSeeds.h"

using namespace LH;
using namespace LHTest;
using namespace LHBench;
using namespace std::chrono_literals;

namespace {

// Seconds of CPU the process's main thread (its first task) has run, in nanoseconds' precision.
double mainThreadSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

double gAtTwo = 0;

void LoginMainThread(benchmark::State& state) {
  const int pairings = int(state.range(0));
  HostProcess host(withPairings(Json{{"designStyle", "normal"}}, pairings));
  if (auto error = host.start()) return state.SkipWithError(error->c_str());
  std::this_thread::sleep_for(3s);  // the window is made at launch
  double idleStart = mainThreadSeconds(host.pid());
  auto idleFrom = SteadyClock::now();
  std::this_thread::sleep_for(3s);
  const double idleRate = (mainThreadSeconds(host.pid()) - idleStart) / (msSince(idleFrom) / 1000);

  std::vector<double> mainMs, ackMs;
  int i = 0;
  for (auto _ : state) {
    const double before = mainThreadSeconds(host.pid());
    const auto from = SteadyClock::now();
    QuicTestClient client;
    double ack = authenticate(client, host.clientOptions(),
                              helloJson(HostProcess::code, "計測端末", "bench-" + std::to_string(i++)), true);
    if (ack < 0) return;
    client.close();
    std::this_thread::sleep_for(1500ms);  // past the next tick
    const double used = mainThreadSeconds(host.pid()) - before - idleRate * msSince(from) / 1000;
    mainMs.push_back(used * 1000);
    ackMs.push_back(ack);
    state.SetIterationTime(used);
  }
  report(state, ackMs, "ack_");
  const double median = percentile(mainMs, 0.5);
  state.counters["main_ms_per_login"] = median;
  state.counters["idle_main_ms_per_s"] = idleRate * 1000;
  if (pairings == 2) gAtTwo = median;
  if (gAtTwo > 0) state.counters["ratio_to_2"] = median / gAtTwo;
  host.stop();
}
BENCHMARK(LoginMainThread)->ArgName("pairings")->Arg(2)->Arg(200)->Arg(2000)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
