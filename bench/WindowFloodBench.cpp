// The whole host in this process, with its main window and the history sheet open (drawn
// offscreen), while 10,000 failed attempts arrive: a paired session's ping round trips before and
// during the flood, and its login right after. "--without-window" closes the window before the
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

constexpr const char* kCode = "246810";

void PingDuringFloodWithWindow(benchmark::State& state) {
  for (auto _ : state) {
    if (pingDuringFlood(state, gOptions, gToken, int(state.range(0))).empty()) return;
    state.counters["sheet_rows"] = gSheetRows.load();
  }
}
BENCHMARK(PingDuringFloodWithWindow)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
  int status = app.exec();
  if (runner.joinable()) runner.join();
  return status;
}
