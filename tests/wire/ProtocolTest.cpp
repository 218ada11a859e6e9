/*
 * Tests the framing layer, where a frame is a 4-byte big-endian length counting the type byte and
 * payload, then the type byte and the payload. MessageParser buffers bytes given to append(), and
 * next() hands out whole frames. It returns nothing while a frame is incomplete and throws
 * ProtocolError once a header exceeds the limit or a complete frame has an unknown type.
 * ByteWriter and ByteReader are the big-endian codecs, and Message::frame builds the frames the
 * parser reads back.
 */
#include "wire/Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/Encoding.h"

using namespace LH;

namespace {

// "00 00 00 03 40" -> bytes.
Bytes hx(std::string text) {
  std::erase(text, ' ');
  return hexDecode(text).value();
}

// Appends each chunk, then drains the parser; one entry per chunk listing what came out:
// "ping:6162" per frame, "-" for nothing yet, "tooLarge" or "unknownType:23" for a failure.
std::vector<std::string> feed(MessageParser& parser, const std::vector<Bytes>& chunks) {
  std::vector<std::string> log;
  for (const Bytes& chunk : chunks) {
    parser.append(chunk);
    std::string out;
    // Drains every complete frame now buffered; one chunk may hold several frames, one, or only
    // part of one.
    while (true) {
      try {
        auto frame = parser.next();
        if (!frame) {
          out += "-";
          break;
        }
        // Each frame entry ends with a space, so "ping:6162 -" reads as one frame, then waiting
        // for more.
        out += std::string(name(frame->type)) + ":" + hex(frame->payload) + " ";
      } catch (const ProtocolError& e) {
        if (e.kind() == ProtocolError::Kind::tooLarge) out += "tooLarge";
        // byte() carries the unrecognised type byte.
        if (e.kind() == ProtocolError::Kind::unknownType) out += "unknownType:" + hex(Bytes{e.byte()});
        break;
      }
    }
    log.push_back(out);
  }
  return log;
}

struct ParserCase {
  const char* name;
  std::vector<Bytes> chunks;
  std::vector<std::string> expected;
  // Bytes the parser still holds after the last chunk.
  size_t bufferedAfter;
};
// GoogleTest prints a case by its name instead of dumping its byte vectors.
void PrintTo(const ParserCase& c, std::ostream* os) { *os << c.name; }

class ParserBoundaries : public testing::TestWithParam<ParserCase> {};

TEST_P(ParserBoundaries, FramesAndErrors) {
  const ParserCase& c = GetParam();
  MessageParser parser;
  EXPECT_EQ(feed(parser, c.chunks), c.expected);
  EXPECT_EQ(parser.buffered(), c.bufferedAfter);
}

// Worked: a length of 0 cannot hold even the type byte and fails as tooLarge, but only once the
// fifth byte arrives. Length 01 00 00 00 is accepted and waits for its payload, while 01 00 00 01
// fails at once. In the split unknown-type case the 7-byte frame 00 00 00 03 23 AA BB completes in
// the third chunk and is consumed, so the following 5-byte ping stays buffered because feed stops
// at the error.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserBoundaries,
    testing::Values(
        ParserCase{"FourBytesOfZeroLengthWaitForTheFifth", {hx("00 00 00 00")}, {"-"}, 4},
        ParserCase{"ZeroLengthFailsOnceFiveBytesAreThere", {hx("00 00 00 00"), hx("40")}, {"-", "tooLarge"}, 5},
        ParserCase{"LengthOneIsAnEmptyPayload", {hx("00 00 00 01 40")}, {"ping: -"}, 0},
        ParserCase{"MaxFrameIsAcceptedAndAwaited", {hx("01 00 00 00 11 AA")}, {"-"}, 6},
        ParserCase{"MaxFramePlusOneFailsAtFiveBytes", {hx("01 00 00 01 11")}, {"tooLarge"}, 5},
        ParserCase{"LargestLengthFieldFails", {hx("FF FF FF FF 40")}, {"tooLarge"}, 5},
        ParserCase{"UnusedTypeByteFailsAndIsConsumed", {hx("00 00 00 02 23 AA")}, {"unknownType:23"}, 0},
        ParserCase{"UnknownTypeSplitFailsOnlyWhenComplete",
                   {hx("00 00 00 03 23"), hx("AA"), hx("BB 00 00 00 01 40")},
                   {"-", "-", "unknownType:23"},
                   5},
        ParserCase{"TwoFramesInOneChunk",
                   {hx("00 00 00 03 40 61 62 00 00 00 01 31")},
                   {"ping:6162 requestKeyframe: -"},
                   0},
        ParserCase{"OneFrameOverThreeChunks",
                   {hx("00 00"), hx("00 03 40 61"), hx("62")},
                   {"-", "-", "ping:6162 -"},
                   0},
        ParserCase{"SplitFrameThenNextFrameInSameChunk",
                   {hx("00 00 00 04 41 01"), hx("02 03 00 00 00 02 30"), hx("02")},
                   {"-", "pong:010203 -", "setQuality:02 -"},
                   0},
        ParserCase{"HeaderSplitInsideLengthFieldAndEmptyChunk",
                   {hx("00 00 00 03 40 61 62 00 00"), hx("00"), Bytes{}, hx("02 30"), hx("02")},
                   {"ping:6162 -", "-", "-", "-", "setQuality:02 -"},
                   0}),
    [](const testing::TestParamInfo<ParserCase>& info) { return info.param.name; });

// A too-large header is not consumed: all 7 bytes stay buffered, and each later next() throws
// again.
TEST(MessageParser, TooLargeLeavesTheBufferAndKeepsFailing) {
  MessageParser parser;
  parser.append(hx("01 00 00 01 11 00 00"));
  EXPECT_THROW(parser.next(), ProtocolError);
  EXPECT_EQ(parser.buffered(), 7u);
  EXPECT_THROW(parser.next(), ProtocolError);
}

// A lowered limit judges each header as it comes; raising it again admits the next frame.
TEST(MessageParser, LimitOnAnnouncedLengths) {
  struct Case {
    uint32_t limit;
    Bytes chunk;
    std::string expected;
  } cases[] = {
      {4, hx("00 00 00 04 40 61 62 63"), "ping:616263 -"},
      {4, hx("00 00 00 05 40"), "tooLarge"},
      {65536, hx("00 01 00 01 40"), "tooLarge"},
      {65536, hx("00 01 00 00 40"), "-"},
      {maxFrame + 1, hx("01 00 00 01 40"), "tooLarge"},  // never above the protocol's own limit
  };
  // Limit 4 admits a type byte plus 3 payload bytes but not length 5; 0x10001 exceeds 65536 while
  // 0x10000 fits; a limit above maxFrame still refuses 01 00 00 01.
  for (auto& c : cases) {
    MessageParser parser;
    parser.setLimit(c.limit);
    EXPECT_EQ(feed(parser, {c.chunk}), std::vector<std::string>{c.expected}) << c.limit << " " << hex(c.chunk);
  }
  MessageParser parser;
  parser.setLimit(4);
  // The second header announces 6, above the limit of 4, but with only its four length bytes
  // present nothing is judged yet.
  EXPECT_EQ(feed(parser, {hx("00 00 00 02 40 61 00 00 00 06")}), std::vector<std::string>{"ping:61 -"});
  parser.setLimit(maxFrame);
  // Raised before the type byte arrives, the limit now admits length 6: the type byte plus five
  // payload bytes.
  EXPECT_EQ(feed(parser, {hx("40 61 62 63 64 65")}), std::vector<std::string>{"ping:6162636465 -"});
}

// A full 16 MiB frame in 64 KiB chunks, followed in its last chunk by a small frame.
TEST(MessageParser, LargestFrameComesOutWhole) {
  // The length field counts the type byte, so a maxFrame-1 payload gives the length 01 00 00 00
  // written below.
  const size_t payloadSize = maxFrame - 1;
  Bytes stream = hx("01 00 00 00 11");
  stream.reserve(5 + payloadSize + 5);
  // A byte pattern that depends on position, compared byte for byte after reassembly.
  for (size_t i = 0; i < payloadSize; ++i) stream.push_back(uint8_t(i * 7 + (i >> 16)));
  Bytes tail = Message::frame(MessageType::ping, Bytes{});
  stream.insert(stream.end(), tail.begin(), tail.end());

  MessageParser parser;
  std::vector<Frame> frames;
  size_t appended = 0;
  // Worked: the stream is 16,777,225 bytes, so 256 full chunks end exactly at 16,777,216, and the
  // last 9-byte chunk holds the big frame's final 4 bytes plus the whole 5-byte ping.
  for (size_t at = 0; at < stream.size(); at += 65536) {
    size_t n = std::min<size_t>(65536, stream.size() - at);
    parser.append(stream.data() + at, n);
    appended += n;
    while (auto frame = parser.next()) frames.push_back(std::move(*frame));
    ASSERT_LE(parser.buffered(), appended);
    // The big frame ends 5 bytes before the stream end; until a chunk reaches that point nothing
    // may come out.
    if (at + n < stream.size() - 5) {
      ASSERT_TRUE(frames.empty()) << "frame came out before its last byte";
    }
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, MessageType::videoFrame);
  ASSERT_EQ(frames[0].payload.size(), payloadSize);
  EXPECT_TRUE(std::equal(frames[0].payload.begin(), frames[0].payload.end(), stream.begin() + 5));
  EXPECT_EQ(frames[1].type, MessageType::ping);
  EXPECT_EQ(parser.buffered(), 0u);
}

TEST(MessageType, OnlyTheCatalogueBytesAreTypes) {
  // These 21 bytes are types; each other byte value must map to nothing, and each known byte must
  // convert back to itself.
  const std::vector<int> known = {0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x20, 0x21, 0x22, 0x24, 0x25,
                                  0x26, 0x27, 0x30, 0x31, 0x32, 0x40, 0x41, 0x50, 0x51, 0x52};
  for (int b = 0; b < 256; ++b) {
    auto type = messageType(uint8_t(b));
    bool isKnown = std::find(known.begin(), known.end(), b) != known.end();
    EXPECT_EQ(type.has_value(), isKnown) << "byte " << b;
    if (type) {
      EXPECT_EQ(int(*type), b);
    }
  }
}

TEST(Codec, WriterWorkedExamples) {
  struct Case {
    const char* name;
    std::function<void(ByteWriter&)> write;
    const char* expected;
  };
  // All multi-byte writes are big-endian: 258 is 01 02, and 1.0f is the IEEE bit pattern 3F800000.
  // Each write returns the writer, so calls chain.
  const Case cases[] = {
      {"f32 one", [](ByteWriter& w) { w.f32(1.0f); }, "3F 80 00 00"},
      {"f32 negative", [](ByteWriter& w) { w.f32(-2.5f); }, "C0 20 00 00"},
      {"u8", [](ByteWriter& w) { w.u8(0xAB); }, "AB"},
      {"u16", [](ByteWriter& w) { w.u16(258); }, "01 02"},
      {"u32", [](ByteWriter& w) { w.u32(0x01020304); }, "01 02 03 04"},
      {"u64", [](ByteWriter& w) { w.u64(0x0102030405060708ull); }, "01 02 03 04 05 06 07 08"},
      {"bytes appended unchanged", [](ByteWriter& w) { w.u8(1).bytes(hx("FF 00")).u16(3); }, "01 FF 00 00 03"},
  };
  for (const Case& c : cases) {
    ByteWriter w;
    c.write(w);
    EXPECT_EQ(w.data(), hx(c.expected)) << c.name;
  }
}

TEST(Codec, ReaderWorkedExamples) {
  Bytes b = hx("01 02");
  EXPECT_EQ(ByteReader(b).u16(), 258);

  Bytes floats = hx("3F 80 00 00 C0 20 00 00");
  ByteReader f(floats);
  EXPECT_EQ(f.f32(), 1.0f);
  EXPECT_EQ(f.f32(), -2.5f);

  // Reads advance the offset in order, so 1 + 2 + 4 + 8 bytes consume all 15, leaving rest()
  // empty.
  Bytes all = hx("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  ByteReader r(all);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.u32(), 0x04050607u);
  EXPECT_EQ(r.u64(), 0x08090A0B0C0D0E0Full);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.rest(), Bytes{});
}

TEST(Codec, ReaderFailsWithTruncated) {
  // True only when the read throws ProtocolError of kind truncated; no throw or another kind gives
  // false.
  auto truncated = [](auto read) {
    try {
      read();
    } catch (const ProtocolError& e) {
      return e.kind() == ProtocolError::Kind::truncated;
    }
    return false;
  };
  Bytes empty, three = hx("01 02 03");
  EXPECT_TRUE(truncated([&] { ByteReader(empty).u8(); }));
  EXPECT_TRUE(truncated([&] { ByteReader(three).u32(); }));
  EXPECT_TRUE(truncated([&] { ByteReader(three).f32(); }));

  ByteReader r(three);
  r.u8();
  // Two bytes remain after the first read, so asking for three fails.
  EXPECT_TRUE(truncated([&] { r.data(3); }));
  EXPECT_EQ(r.offset(), 1u) << "a failed data() does not move";
  EXPECT_EQ(r.data(1), hx("02"));
  EXPECT_EQ(r.rest(), hx("03"));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Codec, FrameWorkedExamples) {
  // The length is the payload size plus one for the type byte: 2 bytes give 3, an empty bye gives
  // 1, and 300 bytes give 301 (0x12D) ahead of the clipboard type byte 0x26.
  EXPECT_EQ(Message::frame(MessageType::ping, hx("61 62")), hx("00 00 00 03 40 61 62"));
  // A string_view payload frames to the same bytes as the equal byte vector.
  EXPECT_EQ(Message::frame(MessageType::ping, std::string_view("ab")), hx("00 00 00 03 40 61 62"));
  EXPECT_EQ(Message::frame(MessageType::bye, Bytes{}), hx("00 00 00 01 03"));
  Bytes big(300, 0x55);
  Bytes framed = Message::frame(MessageType::clipboard, big);
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 5), hx("00 00 01 2D 26"));
}

TEST(Codec, FrameRoundTripsThroughTheParser) {
  MessageParser parser;
  // A 10-byte pointerButton payload (button 1, down 1, then two floats) must come back with the
  // same type and bytes.
  Bytes payload = ByteWriter().u8(1).u8(1).f32(0.25f).f32(0.75f).take();
  parser.append(Message::frame(MessageType::pointerButton, payload));
  auto frame = parser.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, MessageType::pointerButton);
  EXPECT_EQ(frame->payload, payload);
}

}  // namespace
