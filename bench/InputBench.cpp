// Remote input under an X server ($DISPLAY, e.g. through scripts/with-peers): the latency from a
// decoded pointer message to the flushed XTest request and until the server shows it, and how fast
// and how exactly text reaches real X clients.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/Unicode.h"
#include "platform/linux/x11/XTestInputSink.h"
#include "session/InputInjector.h"
#include "support/KeyReader.h"
#include "wire/Messages.h"
#include "wire/Protocol.h"

using namespace LH;
using Clock_ = std::chrono::steady_clock;

namespace {

std::vector<Bytes> pointerPayloads(size_t n) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) {
    float t = float(i % 1000) / 999.0f;
    out.push_back(ByteWriter().f32(t).f32(1.0f - t).take());
  }
  return out;
}

void percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, size_t(q * double(micros.size())))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

std::shared_ptr<XTestInputSink> openSink(benchmark::State& state) {
  auto sink = std::shared_ptr<XTestInputSink>(XTestInputSink::open());
  if (!sink) state.SkipWithError("no X server with XTest ($DISPLAY)");
  return sink;
}

// Decode a pointerMove payload and inject it; the sink returns once the request is flushed.
void BM_PointerMessageToFlush(benchmark::State& state) {
  auto sink = openSink(state);
  if (!sink) return;
  InputInjector injector(sink);
  auto payloads = pointerPayloads(4096);
  std::vector<double> micros;
  micros.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    const Bytes& payload = payloads[i++ % payloads.size()];
    auto start = Clock_::now();
    auto m = PointerMove::decode(payload);
    injector.move(m.x, m.y);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock_::now() - start).count());
  }
  percentiles(state, micros);
}
BENCHMARK(BM_PointerMessageToFlush)->Iterations(20000)->UseRealTime();

// The same, until another client reads the new position back from the server.
void BM_PointerMessageToServer(benchmark::State& state) {
  auto sink = openSink(state);
  if (!sink) return;
  auto reader = X11Connection::open();
  InputInjector injector(sink);
  auto payloads = pointerPayloads(4096);
  std::vector<double> micros;
  size_t i = 0;
  for (auto _ : state) {
    const Bytes& payload = payloads[i++ % payloads.size()];
    auto start = Clock_::now();
    auto m = PointerMove::decode(payload);
    injector.move(m.x, m.y);
    int ex = int(std::lround(injector.position.x)), ey = int(std::lround(injector.position.y));
    for (int tries = 0; tries < 1000; ++tries) {
      auto r = xcb_query_pointer_reply(reader->get(), xcb_query_pointer(reader->get(), reader->root()), nullptr);
      bool there = r && r->root_x == ex && r->root_y == ey;
      free(r);
      if (there) break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock_::now() - start).count());
  }
  percentiles(state, micros);
}
BENCHMARK(BM_PointerMessageToServer)->Iterations(5000)->UseRealTime();

// A 1 MiB text message typed through spare keycodes (the worst case a client can send).
void BM_TypeOneMebibyteText(benchmark::State& state) {
  auto sink = openSink(state);
  if (!sink) return;
  InputInjector injector(sink);
  std::string text(1 << 20, 'a');
  for (auto _ : state) {
    injector.typeUnicode(text);
    auto reader = X11Connection::open();
    free(xcb_get_input_focus_reply(reader->get(), xcb_get_input_focus(reader->get()), nullptr));
  }
  injector.releaseAll();
}
BENCHMARK(BM_TypeOneMebibyteText)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Text typed at a focused window while a toolkit-style xkbcommon client and xev read it: characters
// per second until the last one arrived at the toolkit client, and how many each client got wrong
// (the edit distance from the text sent: wrong, missing and extra characters).
void typeAtClients(benchmark::State& state, const std::u32string& text) {
  auto sink = openSink(state);
  if (!sink) return;
  InputInjector injector(sink);
  std::string utf8 = Unicode::encode(text);
  auto wrong = [&](const std::u32string& got) {
    std::vector<size_t> row(got.size() + 1), next(got.size() + 1);
    for (size_t j = 0; j <= got.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= text.size(); ++i) {
      next[0] = i;
      for (size_t j = 1; j <= got.size(); ++j)
        next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (text[i - 1] != got[j - 1])});
      std::swap(row, next);
    }
    return double(row.back());
  };
  for (auto _ : state) {
    LHTest::KeyReader reader;
    auto start = Clock_::now();
    injector.typeUnicode(utf8);
    reader.waitFor(text.size(), std::chrono::seconds(10));
    auto keys = reader.toolkit();
    if (!keys.empty())
      state.counters["chars_per_s"] = double(keys.size()) / std::chrono::duration<double>(keys.back().at - start).count();
    state.counters["wrong_toolkit"] = wrong(LHTest::KeyReader::text(keys));
    state.counters["wrong_xev"] = reader.hasXev() ? wrong(LHTest::KeyReader::text(reader.xev())) : -1;
    state.counters["arrived_toolkit"] = double(keys.size());
  }
  injector.releaseAll();
}

void BM_TypeMixedTextAtClients(benchmark::State& state) { typeAtClients(state, LHTest::mixedText(2000)); }
BENCHMARK(BM_TypeMixedTextAtClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TypeAsciiTextAtClients(benchmark::State& state) {
  std::u32string text;
  for (char32_t c : LHTest::mixedText(4000))
    if (c < 0x80) text.push_back(c);
  text.resize(2000);
  typeAtClients(state, text);
}
BENCHMARK(BM_TypeAsciiTextAtClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
