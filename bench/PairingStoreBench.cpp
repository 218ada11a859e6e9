// What a code login waits for in the pairing store: Pairings::add (the file's text made and
// written with its flush), with 20 and 5,000 pairings in the user defaults. Goal: the same at
// 5,000 as at 20 but for the longer write (counter ratio_to_20). Back to back, and 1.5 s apart as
// logins come (the store's text then out of the caches, and the disk idle before each write).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/Log.h"
#include "base/Settings.h"
#include "session/Pairings.h"
#include "support/PairingSeeds.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

LHTest::TempHome gHome;
std::map<int64_t, double> gAtTwenty;  // by pause

void PairingAdd(benchmark::State& state) {
  const int count = int(state.range(0));
  Log::setFile(gHome.path() / "host.log");
  Settings::shared().update([&](Json& root) {
    root = LHTest::withPairings(Json::object(), count);
    return true;
  });
  int n = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto token = Pairings::add("計測端末", "bench-" + std::to_string(n % 4));
    const double used = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (token.empty()) state.SkipWithError("the pairing was not saved");
    state.SetIterationTime(used);
    times.push_back(used);
    ++n;
    if (state.range(1)) std::this_thread::sleep_for(std::chrono::milliseconds(state.range(1)));
  }
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? 0 : times[times.size() / 2];
  state.counters["median_ms"] = median * 1000;
  double& twenty = gAtTwenty[state.range(1)];
  if (count == 20) twenty = median;
  if (twenty > 0) state.counters["ratio_to_20"] = median / twenty;
}
BENCHMARK(PairingAdd)->ArgNames({"pairings", "pause_ms"})->Args({20, 0})->Args({5000, 0})->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PairingAdd)->ArgNames({"pairings", "pause_ms"})->Args({20, 1500})->Args({5000, 1500})->Iterations(16)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
