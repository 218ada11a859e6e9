#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/Bytes.h"

namespace LH {

inline constexpr uint16_t port = 47800;
inline constexpr const char* serviceType = "_lumenhaven._udp";
inline constexpr uint32_t maxFrame = 16 * 1024 * 1024;
inline constexpr size_t maxClipboard = 1024 * 1024;
// Used when the "rendezvousURL" setting is absent; an empty setting switches remote access off.
inline constexpr const char* defaultRendezvous = "https://rendezvous.lumenhaven.app/lh/";

enum class MessageType : uint8_t {
  hello = 0x01,
  helloAck = 0x02,
  bye = 0x03,
  takenOver = 0x04,
  videoFormat = 0x10,
  videoFrame = 0x11,
  pointerMove = 0x20,
  pointerButton = 0x21,
  scroll = 0x22,
  text = 0x24,
  key = 0x25,
  clipboard = 0x26,
  clipboardRequest = 0x27,
  setQuality = 0x30,
  requestKeyframe = 0x31,
  setAfterDisconnect = 0x32,
  ping = 0x40,
  pong = 0x41,
  displayInfo = 0x50,
  hostState = 0x51,
  cursorShape = 0x52,
};

std::optional<MessageType> messageType(uint8_t byte);
const char* name(MessageType type);

class ProtocolError : public std::runtime_error {
 public:
  enum class Kind { unknownType, truncated, tooLarge };
  static ProtocolError unknownType(uint8_t byte) { return ProtocolError(Kind::unknownType, byte); }
  static ProtocolError truncated() { return ProtocolError(Kind::truncated, 0); }
  static ProtocolError tooLarge() { return ProtocolError(Kind::tooLarge, 0); }

  Kind kind() const { return kind_; }
  uint8_t byte() const { return byte_; }  // the unknown type byte

 private:
  ProtocolError(Kind kind, uint8_t byte);
  Kind kind_;
  uint8_t byte_;
};

// Big-endian writer for binary payloads.
class ByteWriter {
 public:
  ByteWriter& u8(uint8_t v);
  ByteWriter& u16(uint16_t v);
  ByteWriter& u32(uint32_t v);
  ByteWriter& u64(uint64_t v);
  ByteWriter& f32(float v);
  ByteWriter& bytes(const Bytes& b);
  ByteWriter& bytes(const uint8_t* p, size_t n);
  const Bytes& data() const { return data_; }
  Bytes take() { return std::move(data_); }

 private:
  Bytes data_;
};

// Big-endian reader; a read past the end throws ProtocolError::truncated().
class ByteReader {
 public:
  explicit ByteReader(const Bytes& data) : data_(data) {}
  ByteReader(Bytes&&) = delete;  // the reader keeps a reference: never to a temporary
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  float f32();
  Bytes data(size_t count);  // offset stays when fewer remain
  Bytes rest();
  size_t remaining() const { return data_.size() - offset_; }
  size_t offset() const { return offset_; }

 private:
  const Bytes& data_;
  size_t offset_ = 0;
};

namespace Message {
// Length (type byte + payload, big-endian u32), type byte, payload. A payload whose length + 1
// does not fit 32 bits throws std::length_error.
Bytes frame(MessageType type, const Bytes& payload);
Bytes frame(MessageType type, std::string_view payload);
}  // namespace Message

struct Frame {
  MessageType type;
  Bytes payload;
};

// Cuts a received byte stream back into frames; one per connection.
class MessageParser {
 public:
  void append(const uint8_t* data, size_t size);
  void append(const Bytes& chunk) { append(chunk.data(), chunk.size()); }
  // The next complete frame, nothing while incomplete; throws tooLarge (buffer kept) or
  // unknownType (frame consumed).
  std::optional<Frame> next();
  // Bytes received and not yet returned as frames.
  size_t buffered() const { return buffer_.size() - start_ + (inBody_ ? 5 + body_.size() : 0); }
  // The largest announced length (type byte and payload) accepted from the next frame header on;
  // a larger one fails with tooLarge. maxFrame until set; never above it.
  void setLimit(uint32_t maxLength) { limit_ = maxLength < maxFrame ? maxLength : maxFrame; }

 private:
  void reserveBody(size_t needed);

  uint32_t limit_ = maxFrame;

  Bytes buffer_;
  size_t start_ = 0;  // consumed bytes at the front, dropped lazily
  // A frame whose header is read but whose body is still arriving: later bytes go straight into
  // body_, so a large frame is copied about once. Its storage is at most four times what arrived
  // (at least 64 KiB) until more than that has arrived, and never more than L - 1.
  bool inBody_ = false;
  uint8_t bodyType_ = 0;
  size_t bodySize_ = 0;
  Bytes body_;
};

}  // namespace LH
