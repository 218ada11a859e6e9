// Feeds any byte sequence to MessageParser in chunks the input chooses, and checks every answer
// against a plain reading of the same stream: frames come out whole and in order, errors come
// exactly where the stream is malformed, nothing is lost or invented, and the parser never holds
// more memory than the bytes it was given justify (an announced 16 MiB frame allocates nothing
// ahead of its bytes).
#include <cstdio>
#include <cstdlib>

#include "HeapWatch.h"
#include "wire/Messages.h"
#include "wire/Protocol.h"

using namespace LH;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "MessageParserFuzz: %s\n", what);
    std::abort();
  }
}

uint32_t lengthAt(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The binary decoders run on whatever payload arrives; short payloads must only throw truncated.
void decodePayload(const Frame& f) {
  try {
    switch (f.type) {
      case MessageType::pointerMove: PointerMove::decode(f.payload); break;
      case MessageType::pointerButton: PointerButton::decode(f.payload); break;
      case MessageType::scroll: Scroll::decode(f.payload); break;
      case MessageType::key: KeyEvent::decode(f.payload); break;
      case MessageType::setQuality: decodeSetQuality(f.payload); break;
      case MessageType::setAfterDisconnect: {
        auto s = SetAfterDisconnect::decode(f.payload);
        check(!s.graceSeconds || (*s.graceSeconds >= 0 && *s.graceSeconds <= 600), "grace out of range");
        break;
      }
      default: break;
    }
  } catch (const ProtocolError& e) {
    check(e.kind() == ProtocolError::Kind::truncated, "decoder threw other than truncated");
  }
}

}  // namespace

// Input: records of [size byte][that many stream bytes]; a size byte of 0 means 256.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::pair<const uint8_t*, size_t>> chunks;
  Bytes stream;
  stream.reserve(size);
  for (size_t at = 0; at < size;) {
    size_t n = data[at] ? data[at] : 256;
    ++at;
    n = std::min(n, size - at);
    chunks.emplace_back(data + at, n);
    stream.insert(stream.end(), data + at, data + at + n);
    at += n;
  }

  HeapWatch::Scope heap;
  MessageParser parser;
  size_t appended = 0, consumed = 0;
  bool failed = false;
  for (auto [chunk, n] : chunks) {
    parser.append(chunk, n);
    appended += n;
    while (!failed) {
      check(parser.buffered() == appended - consumed, "buffered() differs from bytes not yet returned");
      const uint8_t* head = stream.data() + consumed;
      size_t left = appended - consumed;
      std::optional<Frame> frame;
      try {
        frame = parser.next();
      } catch (const ProtocolError& e) {
        check(left >= 5, "error before five bytes");
        uint32_t length = lengthAt(head);
        if (e.kind() == ProtocolError::Kind::tooLarge) {
          check(length == 0 || length > maxFrame, "tooLarge for a valid length");
          check(parser.buffered() == left, "tooLarge must keep the buffer");
          failed = true;  // the connection ends here
          break;
        }
        check(e.kind() == ProtocolError::Kind::unknownType, "unexpected error kind");
        check(length >= 1 && length <= maxFrame && left >= 4 + size_t(length), "unknownType for an incomplete frame");
        check(e.byte() == head[4] && !messageType(head[4]), "unknownType for the wrong byte");
        consumed += 4 + size_t(length);
        continue;
      }
      if (!frame) {
        check(left < 5 || left < 4 + size_t(lengthAt(head)), "nothing returned for a complete frame");
        check(left < 5 || (lengthAt(head) >= 1 && lengthAt(head) <= maxFrame), "nothing returned for a bad length");
        break;
      }
      uint32_t length = lengthAt(head);
      check(frame->payload.size() == size_t(length) - 1, "payload size is not L - 1");
      check(uint8_t(frame->type) == head[4], "wrong type");
      check(std::equal(frame->payload.begin(), frame->payload.end(), head + 5), "payload bytes differ");
      decodePayload(*frame);
      consumed += 4 + size_t(length);
    }
    if (failed) break;
  }
  // The buffer, a started body and a returned payload stay within a small multiple of the input
  // plus the first 64 KiB body block; only a body past that block may take its announced size.
  int64_t allowed = int64_t(8 * appended + 2 * 65536);
  if (appended > 65536) allowed += maxFrame;
  check(heap.peakBytes() <= allowed, "parser allocated beyond what it was given");
  return 0;
}
