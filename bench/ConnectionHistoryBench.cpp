// The main thread's cost of one history record at the 2,000-entry limit (serialise and
// replace history.json), and of the identity's load at start.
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

void BM_RecordAtLimit(benchmark::State& state) {
  auto main = std::make_shared<QueueMainThread>();
  MainThread::install(main);
  auto dir = scratch();
  StepClock clock;
  main->queue().sync([&] {
    ConnectionHistory history(dir / "history.json", std::make_shared<NullNotifier>(), clock);
    for (int i = 0; i < 2000; ++i) {
      clock.t += 1;
      history.record(ConnectionHistory::Kind::connected, "iPhone（ID ABCD）", "同じ Wi-Fi・192.168.1.20");
    }
    for (auto _ : state) {
      clock.t += 1;
      history.record(ConnectionHistory::Kind::connected, "iPhone（ID ABCD）", "同じ Wi-Fi・192.168.1.20");
    }
  });
  std::filesystem::remove_all(dir);
  MainThread::install(nullptr);
}
BENCHMARK(BM_RecordAtLimit)->Unit(benchmark::kMillisecond);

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
