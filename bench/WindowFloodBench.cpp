// The whole host in this process, with its main window and the history sheet open (drawn
// offscreen), while 10,000 failed attempts arrive under a short or a 256-character name: a paired
// session's ping round trips before and during the flood, its login right after, and the main
// thread's longest stall (how late a 5 ms timer there fired) and its CPU time per attempt. "--without-window" closes the window before the
// flood, for the same run without it. The login after the flood waits for whatever the main
// thread still has queued, so compare medians of several runs of each. Run beside the test peers
// (scripts/with-peers).
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QListView>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "app/HostApp.h"
#include "app/QtMainThread.h"
#include "app/views/HistoryViews.h"
#include "app/views/MainWindow.h"
#include "base/MainThread.h"
#include "base/Settings.h"
#include "platform/SecretStore.h"
#include "support/HostProcess.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;
using namespace LHBench;
using namespace std::chrono_literals;

namespace {

QuicTestClient::Options gOptions;
std::string gToken;
std::atomic<int> gSheetRows{-1};
std::atomic<double> gLongestStallMs{0};
pthread_t gMainThread;

// CPU seconds the main thread has used so far.
double mainCpuSeconds() {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(gMainThread, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

constexpr const char* kCode = "246810";

void PingDuringFloodWithWindow(benchmark::State& state) {
  std::string name;
  for (int i = 0; i < state.range(1); ++i) name += "攻";
  for (auto _ : state) {
    gLongestStallMs = 0;
    const double cpu = mainCpuSeconds();
    if (pingDuringFlood(state, gOptions, gToken, int(state.range(0)), {}, name).empty()) return;
    state.counters["sheet_rows"] = gSheetRows.load();
    state.counters["main_stall_max_ms"] = gLongestStallMs.load();
    // The main thread's whole share of the run (quiet pings, flood, login), per failed attempt.
    state.counters["main_cpu_us_per_attempt"] = (mainCpuSeconds() - cpu) * 1e6 / double(state.range(0));
  }
}
BENCHMARK(PingDuringFloodWithWindow)
    ->ArgNames({"attempts", "name_chars"})
    ->Args({10000, 2})
    ->Args({10000, 256})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  bool withWindow = true;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--without-window") {
      withWindow = false;
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      break;
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // As the program does: stop signals blocked before any thread, two malloc arenas.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  mallopt(M_ARENA_MAX, 2);
  gMainThread = pthread_self();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

  TempHome home;
  const uint16_t port = freeUdpPort();
  Settings::shared().set("connectCode", kCode);
  Settings::shared().set("port", port);
  Settings::shared().set("designStyle", "normal");
  // Remote access off: nothing leaves loopback.
  Settings::shared().set("rendezvousURL", "");

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  MainThread::install(std::make_shared<QtMainThread>());
  SecretStore::install(makeSystemSecretStore());
  HostApp host;

  std::thread runner;
  QTimer listening;
  QObject::connect(&listening, &QTimer::timeout, [&] {
    if (host.model().fingerprint().empty() || !host.mainWindow()) return;
    listening.stop();
    MainWindow* window = host.mainWindow();
    if (withWindow) {
      host.openMainWindow();
      window->view()->showAllHistory();
      // The sheet's rows, read on the main thread as the flood goes on.
      auto* rows = new QTimer(&app);
      QObject::connect(rows, &QTimer::timeout, [window] {
        if (auto* sheet = window->view() ? window->view()->historySheet() : nullptr)
          gSheetRows = sheet->list()->model()->rowCount();
      });
      rows->start(200);
    } else {
      window->close();
    }
    gOptions.port = port;
    gOptions.pin = host.model().fingerprint();
    runner = std::thread([&app] {
      {
        // The first registration: the grant in its helloAck carries the device token.
        QuicTestClient first;
        if (!first.connect(gOptions, 20s)) {
          first.send(MessageType::hello, helloJson(kCode, "計測端末", "bench-1").dump());
          if (auto ack = first.waitFor(MessageType::helloAck, 20s)) {
            Json j = Json::parse(toString(ack->payload), nullptr, false);
            if (j.is_object() && j.contains("grant")) gToken = j["grant"].value("token", "");
          }
        }
        first.close();
      }
      if (gToken.empty()) std::fprintf(stderr, "the first registration was not granted a token\n");
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      std::cout.flush();
      std::fflush(nullptr);
      QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); });
    });
  });
  listening.start(50);
  // The main thread's stalls: how much later than due a 5 ms timer fires.
  QTimer beat;
  beat.setTimerType(Qt::PreciseTimer);
  auto lastBeat = SteadyClock::now();
  QObject::connect(&beat, &QTimer::timeout, [&lastBeat] {
    auto now = SteadyClock::now();
    double late = std::chrono::duration<double, std::milli>(now - lastBeat).count() - 5;
    lastBeat = now;
    if (late > gLongestStallMs.load()) gLongestStallMs = late;
  });
  beat.start(5);
  int status = app.exec();
  if (runner.joinable()) runner.join();
  return status;
}
