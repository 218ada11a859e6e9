// Feeds any datagram to the STUN/TURN readers (sorting, the attribute walk, the integrity check,
// the Binding client's reader, XOR addresses) and checks what they find against the encoders:
// every attribute list the walk reads encodes and reads back the same, signed messages verify
// with their key and with no other, and an XOR address that encodes decodes to the same text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reachability/StunCodec.h"

using namespace LH;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "StunCodecFuzz: %s\n", what);
    std::abort();
  }
}

const Bytes key = longTermKey("user", "realm", "credential");
const Bytes otherKey = longTermKey("user", "realm", "credential2");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reading direction on whatever arrives.
  auto sorted = sortTurnDatagram(data, size);
  if (sorted && sorted->kind == TurnDatagram::Kind::channelData)
    check(sorted->data.size() == size_t(data[2] << 8 | data[3]), "channel data length");
  auto attributes = parseStunAttributes(data, size);
  checkMessageIntegrity(data, size, key);
  if (size >= 20) {
    Bytes txid(data + 8, data + 20);
    auto mapping = STUN::parseResponse(data, size, txid);
    if (mapping) check(!mapping->ip.empty(), "empty mapping");
  }
  for (const auto& [type, value] : attributes) {
    if (auto address = decodeXorAddress(value)) {
      auto again = encodeXorAddress(address->first, address->second);
      check(again && (*again)[1] == 0x01 && std::equal(again->begin() + 2, again->end(), value.begin() + 2),
            "XOR address does not encode back");
    }
  }

  // What was read encodes and reads back the same, with and without a key.
  StunAttributes list;
  for (const auto& [type, value] : attributes)
    if (type != StunAttribute::messageIntegrity) list.push_back({type, value});
  Bytes txid(12, 0x5a);
  auto plain = encodeStunMessage(0x0101, txid, list);
  check(plain.has_value(), "a list read from a datagram must encode");
  StunAttributeMap expected(list.begin(), list.end());
  check(parseStunAttributes(*plain) == expected, "plain message does not read back");
  auto back = sortTurnDatagram(*plain);
  check(back && back->kind == TurnDatagram::Kind::success && back->attributes == expected, "sorting disagrees");
  if (auto signedMessage = encodeStunMessage(0x0101, txid, list, key)) {
    check(checkMessageIntegrity(*signedMessage, key), "signed message does not verify");
    check(!checkMessageIntegrity(*signedMessage, otherKey), "verifies with another key");
    auto read = parseStunAttributes(*signedMessage);
    check(read.size() == expected.size() + 1 && read.at(StunAttribute::messageIntegrity).size() == 20,
          "integrity attribute missing");
  }
  if (auto channel = encodeChannelData(0x4000 | (size & 0x3fff), Bytes(data, data + size))) {
    auto c = sortTurnDatagram(*channel);
    check(c && c->data == Bytes(data, data + size), "channel data does not read back");
  }

  // Text: only a dotted quad encodes, and it decodes to the very same text.
  std::string text(reinterpret_cast<const char*>(data), std::min<size_t>(size, 24));
  if (auto address = encodeXorAddress(text, int64_t(size) * 977 - 30000)) {
    auto decoded = decodeXorAddress(*address);
    check(decoded && decoded->first == text, "XOR address text changed");
  }
  return 0;
}
