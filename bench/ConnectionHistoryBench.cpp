// The main thread's cost of one history record at the 2,000-entry limit, and of the identity's
// load at start.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/ConnectionHistory.h"
#include "base/MainThread.h"
#include "platform/SecretStore.h"
#include "session/Identity.h"

using namespace LH;

namespace {

class NullNotifier : public Notifier {
 public:
  void post(const Notification&) override {}
};

class StepClock : public Clock {
 public:
  double now() const override { return t; }
  double uptime() const override { return t; }
  double t = 1'800'000'000.0;
};

std::filesystem::path scratch() {
  std::string tmpl = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/lhbXXXXXX");
  return mkdtemp(tmpl.data());
}

// The main thread's time per record at the limit, with device names of `range(0)` characters (a
// name is cut to 256 before it is stored): a flood of wrong codes with long names records one
// entry per attempt. Saves are coalesced, so the writer thread's pace is not part of the figure.
void BM_RecordAtLimit(benchmark::State& state) {
  auto main = std::make_shared<QueueMainThread>();
  MainThread::install(main);
  auto dir = scratch();
  StepClock clock;
  std::string name;
  for (int i = 0; i < state.range(0); ++i) name += "漢";
  const std::string label = name + "（ID ABCD）";
  main->queue().sync([&] {
    ConnectionHistory history(dir / "history.json", std::make_shared<NullNotifier>(), clock);
    for (int i = 0; i < 2000; ++i) {
      clock.t += 1;
      history.record(ConnectionHistory::Kind::lockedOut, label, "外から・203.0.113.9");
    }
    history.flush();
    for (auto _ : state) {
      clock.t += 1;
      history.record(ConnectionHistory::Kind::lockedOut, label, "外から・203.0.113.9");
    }
    history.flush();
  });
  state.counters["file_kib"] = double(std::filesystem::file_size(dir / "history.json")) / 1024;
  std::filesystem::remove_all(dir);
  MainThread::install(nullptr);
}
BENCHMARK(BM_RecordAtLimit)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_LoadIdentity(benchmark::State& state) {
  auto dir = scratch();
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  setenv("XDG_STATE_HOME", dir.c_str(), 1);
  UnavailableSecretStore none;
  loadOrCreateIdentity(none);
  for (auto _ : state) benchmark::DoNotOptimize(loadOrCreateIdentity(none));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadIdentity)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
