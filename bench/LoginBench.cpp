// A code login's cost on the real host's main thread with 2, 200 and 2,000 paired devices, the
// main window open at launch: the main thread's CPU time from the hello until the tick after it
// has brought the new pairing to the window, less the idle rate of the same host. Goal: the same
// at 2,000 as at 2 (counter ratio_to_2, about 1), and the helloAck's time alongside.
// LoginWithFullStores: token and code logins with 20 and 5,000 pairings and a full history
// (2,000 entries): helloAck, the main thread's CPU per login, the idle main thread's CPU per second
// and the settings.json writes per login, each with its ratio to 20 pairings (goal: within 1.5x,
// idle alike, no write beyond the pairing's own).
// Run beside the test peers (scripts/with-peers).
#include <benchmark/benchmark.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "BenchSupport.h"
#include "support/HostProcess.h"
#include "base/Clock.h"
#include "records/Records.h"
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

// Settings with `count` pairings whose tokens the bench holds.
Json seededStores(int count, std::vector<std::string>& tokens) {
  Json names = Json::object(), info = Json::object();
  for (int i = 0; i < count; ++i) {
    char token[40];
    std::snprintf(token, sizeof token, "BenchDeviceToken%016d", i);
    tokens.push_back(token);
    std::string hash = sha256Hex(std::string(token));
    names[hash] = "端末 " + std::to_string(i);
    char last[32];
    std::snprintf(last, sizeof last, "%.1f", 1'700'000'000.0 - 60.0 * i);
    info[hash] = {{"id", "bench-" + std::to_string(i)}, {"last", last}};
  }
  return Json{{"designStyle", "normal"}, {"pairedDevices", names}, {"pairedDeviceInfo", info}};
}

// A full history: 2,000 entries within the last 30 days.
std::string fullHistory() {
  const double now = double(std::time(nullptr)) - referenceDateOffset;
  std::string text = "[";
  for (int i = 0; i < 2000; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0F8B5E2A-1C3D-4E5F-8A9B-%012d", i);
    Json e = {{"id", id}, {"date", now - 600.0 * (i + 1)}, {"kind", i % 5 ? "connected" : "wrongCode"},
              {"device", "端末 " + std::to_string(i % 40)}, {"route", "同じ Wi-Fi・192.168.1.20"}};
    if (i) text += ',';
    text += e.dump();
  }
  return text + "]";
}

// Counts the times a file is put in place in a folder (an atomic write's rename; the writer's
// close after it would count twice).
class WriteCounter {
 public:
  WriteCounter(const std::filesystem::path& dir, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
  }
  ~WriteCounter() {
    if (fd_ >= 0) close(fd_);
  }
  int take() {
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    int c = count_;
    count_ = 0;
    return c;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

std::map<std::pair<int, bool>, std::map<std::string, double>> gAtTwenty;

void LoginWithFullStores(benchmark::State& state) {
  const int pairings = int(state.range(0));
  const bool withToken = state.range(1) == 1;
  std::vector<std::string> tokens;
  HostProcess host(seededStores(pairings, tokens));
  std::filesystem::create_directories(host.dataDir());
  writeFile(host.dataDir() / "history.json", fullHistory());
  if (auto error = host.start()) return state.SkipWithError(error->c_str());
  std::this_thread::sleep_for(3s);  // the window is made at launch
  double idleStart = mainThreadSeconds(host.pid());
  auto idleFrom = SteadyClock::now();
  std::this_thread::sleep_for(5s);
  const double idleRate = (mainThreadSeconds(host.pid()) - idleStart) / (msSince(idleFrom) / 1000);

  WriteCounter writes(host.home() / "config" / "Lumenhaven", "settings.json");
  writes.take();
  std::vector<double> mainMs, ackMs;
  int i = 0, written = 0;
  for (auto _ : state) {
    const double before = mainThreadSeconds(host.pid());
    const auto from = SteadyClock::now();
    QuicTestClient client;
    Json hello = withToken ? helloJson("", "端末", "bench-" + std::to_string(i), {{"token", tokens[size_t(i)]}})
                           : helloJson(HostProcess::code, "計測端末", "new-" + std::to_string(i));
    ++i;
    double ack = authenticate(client, host.clientOptions(), hello, true);
    if (ack < 0) return state.SkipWithError("login refused");
    client.close();
    std::this_thread::sleep_for(1500ms);  // past the next tick
    const double used = mainThreadSeconds(host.pid()) - before - idleRate * msSince(from) / 1000;
    mainMs.push_back(used * 1000);
    ackMs.push_back(ack);
    written += writes.take();
    state.SetIterationTime(used);
  }
  report(state, ackMs, "ack_");
  std::map<std::string, double> figures = {{"ack_p50_ms", percentile(ackMs, 0.5)},
                                           {"main_ms_per_login", percentile(mainMs, 0.5)},
                                           {"idle_main_ms_per_s", idleRate * 1000}};
  for (auto& [name, value] : figures) state.counters[name] = value;
  state.counters["settings_writes_per_login"] = double(written) / double(std::max(i, 1));
  auto& twenty = gAtTwenty[{0, withToken}];
  if (pairings == 20) twenty = figures;
  for (auto& [name, value] : figures)
    if (twenty.count(name) && twenty[name] > 0) state.counters["ratio_" + name] = value / twenty[name];
  host.stop();
}
BENCHMARK(LoginWithFullStores)
    ->ArgNames({"pairings", "token"})
    ->Args({20, 1})
    ->Args({5000, 1})
    ->Args({20, 0})
    ->Args({5000, 0})
    ->Iterations(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
