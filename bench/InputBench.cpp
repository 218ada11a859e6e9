// Latency of remote input under an X server ($DISPLAY, e.g. through scripts/with-peers):
// from a decoded pointer message to the flushed XTest request, and until the server shows it.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/linux/x11/XTestInputSink.h"
#include "session/InputInjector.h"
#include "session/Messages.h"
#include "session/Protocol.h"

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

}  // namespace

BENCHMARK_MAIN();
