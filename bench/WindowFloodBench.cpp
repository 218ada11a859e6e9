// The whole host in this process, with its main window and the history sheet open (drawn
// offscreen), while 10,000 failed attempts arrive: a paired session's ping round trips before and
// during the flood, and its login right after. "--without-window" closes the window before the
// flood, for the same run without it. The login after the flood waits for whatever the main
// thread still has queued, so compare medians of several runs of each. Run beside the test peers
// (scripts/with-peers).
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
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
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;
QuicTestClient::Options gOptions;
std::string gToken;
std::atomic<int> gSheetRows{-1};

constexpr const char* kCode = "246810";

uint16_t freeUdpPort() {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin6_port);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double msSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double authenticate(QuicTestClient& client, const Json& hello, bool mustSucceed = false) {
  auto start = SteadyClock::now();
  if (client.connect(gOptions, 20s)) return -1;
  client.send(MessageType::hello, hello.dump());
  auto ack = client.waitFor(MessageType::helloAck, 20s);
  double ms = msSince(start);
  if (!ack) return -1;
  if (mustSucceed && Json::parse(toString(ack->payload), nullptr, false).value("ok", false) != true) return -1;
  return ms;
}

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
    while (auto pong = client.waitFor(MessageType::pong, 20s))
      if (pong->payload == stamp) {
        answered = true;
        break;
      }
    if (!answered) return {};
    ms.push_back(msSince(start));
    std::this_thread::sleep_for(5ms);
  }
  return ms;
}

void report(benchmark::State& state, const std::vector<double>& ms, const char* prefix) {
  state.counters[std::string(prefix) + "p50_ms"] = percentile(ms, 0.5);
  state.counters[std::string(prefix) + "p95_ms"] = percentile(ms, 0.95);
  state.counters[std::string(prefix) + "max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

void PingDuringFloodWithWindow(benchmark::State& state) {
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
    for (int t = 0; t < kThreads; ++t)
      flood.emplace_back([&, t] {
        for (int i = t; i < attempts; i += kThreads) {
          QuicTestClient c;
          if (authenticate(c, helloJson("00000" + std::to_string(i % 10), "攻撃", "flood")) < 0) ++failed;
          c.close();
          ++done;
        }
      });
    auto during = pings(session, [&] { return done.load() >= attempts; });
    for (auto& t : flood) t.join();
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.SetIterationTime(seconds);
    if (during.empty()) {
      state.SkipWithError("a ping went unanswered during the flood");
      return;
    }
    QuicTestClient again;
    state.counters["reauth_after_ms"] = authenticate(again, helloJson("", "計測端末", "bench-1", {{"token", gToken}}), true);
    report(state, quiet, "quiet_");
    report(state, during, "flood_");
    state.counters["attempts_per_s"] = attempts / seconds;
    state.counters["unanswered_attempts"] = failed.load();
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
