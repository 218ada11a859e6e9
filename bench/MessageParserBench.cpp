// MessageParser throughput beside memcpy of the same bytes, both fed in the 64 KiB chunks the
// server receives: 16 MiB video key frames, and streams of 10-byte input frames.
#include <benchmark/benchmark.h>

#include <cstring>

#include "wire/Protocol.h"

using namespace LH;

namespace {

// Each append gets at most this many bytes, so one large frame spans many appends and the parser
// has to keep a partial frame between them.
constexpr size_t kChunk = 65536;

Bytes largeFrameStream() {
  Bytes payload(maxFrame - 1);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 131 + (i >> 12));
  return Message::frame(MessageType::videoFrame, payload);
}

// 10 bytes each: length, type, 5 payload bytes (about a second of pointer traffic per 1,000).
Bytes smallFrameStream(size_t count) {
  Bytes stream;
  // 1 << 20 frames of 10 bytes make 10,485,760 bytes, exactly 160 chunks; 65,536 is not a multiple
  // of 10, so many frames straddle a chunk boundary.
  stream.reserve(count * 10);
  for (size_t i = 0; i < count; ++i) {
    Bytes payload{uint8_t(i), uint8_t(i >> 8), 1, 2, 3};
    Bytes f = Message::frame(MessageType::ping, payload);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

void parse(benchmark::State& state, const Bytes& stream, size_t framesPerStream) {
  size_t frames = 0;
  for (auto _ : state) {
    // A new parser each iteration, so no bytes left over from the previous pass reach the next
    // one.
    MessageParser parser;
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      // The last chunk may be shorter than kChunk.
      parser.append(stream.data() + at, std::min(kChunk, stream.size() - at));
      // Drains every complete frame after each append; a frame split across chunks comes out only
      // after the append that completes it.
      while (auto frame = parser.next()) {
        benchmark::DoNotOptimize(frame->payload.data());
        ++frames;
      }
    }
  }
  // The count covers all iterations, so a single frame dropped in any pass fails the benchmark.
  if (frames != framesPerStream * state.iterations()) state.SkipWithError("frames lost");
  state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
}

void copy(benchmark::State& state, const Bytes& stream) {
  // Allocated once outside the timed loop, so only the copies are measured.
  Bytes target(stream.size());
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kChunk)
      std::memcpy(target.data() + at, stream.data() + at, std::min(kChunk, stream.size() - at));
    benchmark::DoNotOptimize(target.data());
    // Makes the copied bytes count as observed, so the copies cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * stream.size()));
}

const Bytes& large() {
  // Built on the first call, which happens before the timed loop, and then shared by the parser
  // and memcpy benchmarks.
  static const Bytes s = largeFrameStream();
  return s;
}
const Bytes& small() {
  static const Bytes s = smallFrameStream(1 << 20);
  return s;
}

void BM_Parser_16MiBFrames(benchmark::State& state) { parse(state, large(), 1); }
void BM_Memcpy_16MiBFrames(benchmark::State& state) { copy(state, large()); }
// The expected count has to match the 1 << 20 passed to smallFrameStream.
void BM_Parser_10ByteFrames(benchmark::State& state) { parse(state, small(), 1 << 20); }
void BM_Memcpy_10ByteFrames(benchmark::State& state) { copy(state, small()); }

BENCHMARK(BM_Parser_16MiBFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy_16MiBFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parser_10ByteFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy_10ByteFrames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
