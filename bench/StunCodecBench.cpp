// The relay's data path in the codec, for 1,200-byte payloads (one datagram from the listener):
// encoding a Send indication as the TURN client does for a peer without a channel (new
// transaction id, XOR-PEER-ADDRESS, DATA), and sorting ChannelData from the relay server.
// Goal: at least 1 M/s each.
#include <benchmark/benchmark.h>

#include "reachability/StunCodec.h"

using namespace LH;

namespace {

Bytes payload() {
  Bytes p(1200);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 131);
  return p;
}

void SendIndicationEncoding(benchmark::State& state) {
  const Bytes data = payload();
  for (auto _ : state) {
    auto message = encodeStunMessage(StunType::sendIndication, newTransactionId(),
                                     {{StunAttribute::xorPeerAddress, *encodeXorAddress("203.0.113.5", 50000)},
                                      {StunAttribute::data, data}});
    benchmark::DoNotOptimize(message->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(data.size()));
}
BENCHMARK(SendIndicationEncoding);

// The same without drawing the transaction id (the secure random source's share).
void SendIndicationEncodingGivenId(benchmark::State& state) {
  const Bytes data = payload(), txid = newTransactionId();
  for (auto _ : state) {
    auto message = encodeStunMessage(StunType::sendIndication, txid,
                                     {{StunAttribute::xorPeerAddress, *encodeXorAddress("203.0.113.5", 50000)},
                                      {StunAttribute::data, data}});
    benchmark::DoNotOptimize(message->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SendIndicationEncodingGivenId);

void ChannelDataSorting(benchmark::State& state) {
  const Bytes datagram = *encodeChannelData(0x4000, payload());
  for (auto _ : state) {
    auto sorted = sortTurnDatagram(datagram);
    benchmark::DoNotOptimize(sorted->data.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(datagram.size()));
}
BENCHMARK(ChannelDataSorting);

}  // namespace

BENCHMARK_MAIN();
