// The history sheet over 2,000 entries (the most the history keeps): opening it (made, laid out
// and drawn once), and one record while it is open (the new row at the top and the list drawn
// again). Goals: 100 ms to open, 2 ms per record. The record through the real history adds its
// own cost (the history file, see ConnectionHistoryBench) on top of the view's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QListView>

#include <filesystem>

#include "app/ConnectionHistory.h"
#include "app/QtMainThread.h"
#include "app/ViewAdapters.h"
#include "app/views/HistoryViews.h"
#include "app/views/Theme.h"
#include "base/MainThread.h"
#include "views/ViewTestSupport.h"

using namespace LH;

namespace {

constexpr double newest = 1'800'000'000.0;

void drawNow(HistoryList& list) {
  QApplication::processEvents();
  list.repaint();
}

void BM_OpenHistoryList(benchmark::State& state) {
  LHTest::viewApp();
  LHTest::FakeHistory history;
  history.fill(2000, newest);
  for (auto _ : state) {
    HistoryList list(history);
    list.show();
    drawNow(list);
    benchmark::DoNotOptimize(list.list()->model()->rowCount());
  }
}
BENCHMARK(BM_OpenHistoryList)->Unit(benchmark::kMillisecond);

void BM_RecordWhileOpen(benchmark::State& state) {
  LHTest::viewApp();
  LHTest::FakeHistory history;
  history.fill(2000, newest);
  HistoryList list(history);
  list.show();
  drawNow(list);
  double t = newest;
  for (auto _ : state) {
    // At the limit: the oldest goes as the new one comes.
    history.entries.pop_back();
    history.record(HistoryKind::wrongCode, "iPhone（ID ABCD）", "外から・203.0.113.9", t += 1);
    list.list()->viewport()->repaint();
  }
  if (list.list()->model()->rowCount() != 2000) state.SkipWithError("rows out of step");
}
BENCHMARK(BM_RecordWhileOpen)->Unit(benchmark::kMicrosecond);

// The same through the real history and its adapter (the record writes history.json too).
void BM_RecordWhileOpenThroughHistory(benchmark::State& state) {
  LHTest::viewApp();
  MainThread::install(std::make_shared<QtMainThread>());
  std::string tmpl = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/lhbXXXXXX");
  std::filesystem::path dir = mkdtemp(tmpl.data());
  {
    ConnectionHistory history(dir / "history.json", nullptr);
    for (int i = 0; i < 2000; ++i) history.record(ConnectionHistory::Kind::connected, "iPhone", "同じ Wi-Fi・192.168.1.20");
    HistoryFeed feed(history);
    HistoryList list(feed);
    list.show();
    drawNow(list);
    for (auto _ : state) {
      history.record(ConnectionHistory::Kind::wrongCode, "iPhone（ID ABCD）", "外から・203.0.113.9");
      list.list()->viewport()->repaint();
    }
    history.flush();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordWhileOpenThroughHistory)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
