/*
 * Implements the framed wire protocol: checking and naming type bytes, error texts, big-endian
 * payload writing and reading, building frames, and the receiving parser. A frame is a 4-byte
 * big-endian length that counts the type byte plus the payload, then the type byte, then the
 * payload. MessageParser collects appended bytes in buffer_ and drops the consumed front lazily.
 * When a frame's header arrives before its whole body, next() moves the partial body into body_,
 * and append then copies the rest of it straight there, so a large frame is copied about once.
 * next() reports an unknown type only after it has consumed that frame.
 */
#include "wire/Protocol.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace LH {

// Casting first and listing every enumerator lets any byte outside the enum, such as 0x00 or 0x23,
// fall through to nothing.
std::optional<MessageType> messageType(uint8_t byte) {
  switch (static_cast<MessageType>(byte)) {
    case MessageType::hello: case MessageType::helloAck: case MessageType::bye: case MessageType::takenOver:
    case MessageType::videoFormat: case MessageType::videoFrame: case MessageType::pointerMove:
    case MessageType::pointerButton: case MessageType::scroll: case MessageType::text: case MessageType::key:
    case MessageType::clipboard: case MessageType::clipboardRequest: case MessageType::setQuality:
    case MessageType::requestKeyframe: case MessageType::setAfterDisconnect: case MessageType::ping:
    case MessageType::pong: case MessageType::displayInfo: case MessageType::hostState: case MessageType::cursorShape:
      return static_cast<MessageType>(byte);
  }
  return std::nullopt;
}

// Gives "?" for any value that is not one of the enumerators.
const char* name(MessageType type) {
  switch (type) {
    case MessageType::hello: return "hello";
    case MessageType::helloAck: return "helloAck";
    case MessageType::bye: return "bye";
    case MessageType::takenOver: return "takenOver";
    case MessageType::videoFormat: return "videoFormat";
    case MessageType::videoFrame: return "videoFrame";
    case MessageType::pointerMove: return "pointerMove";
    case MessageType::pointerButton: return "pointerButton";
    case MessageType::scroll: return "scroll";
    case MessageType::text: return "text";
    case MessageType::key: return "key";
    case MessageType::clipboard: return "clipboard";
    case MessageType::clipboardRequest: return "clipboardRequest";
    case MessageType::setQuality: return "setQuality";
    case MessageType::requestKeyframe: return "requestKeyframe";
    case MessageType::setAfterDisconnect: return "setAfterDisconnect";
    case MessageType::ping: return "ping";
    case MessageType::pong: return "pong";
    case MessageType::displayInfo: return "displayInfo";
    case MessageType::hostState: return "hostState";
    case MessageType::cursorShape: return "cursorShape";
  }
  return "?";
}

namespace {
// Supplies the runtime_error text; the fallback covers a value outside the three kinds.
const char* describe(ProtocolError::Kind kind) {
  switch (kind) {
    case ProtocolError::Kind::unknownType: return "unknown message type";
    case ProtocolError::Kind::truncated: return "truncated payload";
    case ProtocolError::Kind::tooLarge: return "frame length out of range";
  }
  return "protocol error";
}
}  // namespace

ProtocolError::ProtocolError(Kind kind, uint8_t byte) : std::runtime_error(describe(kind)), kind_(kind), byte_(byte) {}

ByteWriter& ByteWriter::u8(uint8_t v) {
  data_.push_back(v);
  return *this;
}
// High byte first: u32(0x01020304) appends 01 02 03 04.
ByteWriter& ByteWriter::u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
ByteWriter& ByteWriter::u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
ByteWriter& ByteWriter::u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
// The float's IEEE bit pattern is written as a big-endian u32.
ByteWriter& ByteWriter::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
ByteWriter& ByteWriter::bytes(const Bytes& b) { return bytes(b.data(), b.size()); }
ByteWriter& ByteWriter::bytes(const uint8_t* p, size_t n) {
  data_.insert(data_.end(), p, p + n);
  return *this;
}

// Every wider read goes through here, so any read past the end throws truncated.
uint8_t ByteReader::u8() {
  if (offset_ >= data_.size()) throw ProtocolError::truncated();
  return data_[offset_++];
}
uint16_t ByteReader::u16() {
  // The high half is read into a local first because the two operands of | are unsequenced, and
  // reading both in one expression could swap the bytes. A wider read that fails partway leaves
  // the offset past the bytes it already took.
  uint16_t hi = u8();
  return uint16_t(hi << 8 | u8());
}
uint32_t ByteReader::u32() {
  uint32_t hi = u16();
  return hi << 16 | u16();
}
uint64_t ByteReader::u64() {
  uint64_t hi = u32();
  return hi << 32 | u32();
}
float ByteReader::f32() { return std::bit_cast<float>(u32()); }
Bytes ByteReader::data(size_t count) {
  // Checked before copying, so a short payload throws without moving the offset.
  if (remaining() < count) throw ProtocolError::truncated();
  Bytes out(data_.begin() + long(offset_), data_.begin() + long(offset_ + count));
  offset_ += count;
  return out;
}
// All remaining bytes; empty when none remain.
Bytes ByteReader::rest() { return data(remaining()); }

namespace Message {
Bytes frame(MessageType type, const uint8_t* payload, size_t size) {
  // The length field also counts the type byte, so size + 1 must fit 32 bits.
  if (size >= UINT32_MAX) throw std::length_error("frame payload too large");
  Bytes out;
  out.reserve(5 + size);
  // Example: a 3-byte payload gives length 4, and the frame is 00 00 00 04, the type byte, then
  // the three bytes.
  uint32_t length = uint32_t(size + 1);
  out.push_back(uint8_t(length >> 24));
  out.push_back(uint8_t(length >> 16));
  out.push_back(uint8_t(length >> 8));
  out.push_back(uint8_t(length));
  out.push_back(static_cast<uint8_t>(type));
  out.insert(out.end(), payload, payload + size);
  return out;
}
Bytes frame(MessageType type, const Bytes& payload) { return frame(type, payload.data(), payload.size()); }
Bytes frame(MessageType type, std::string_view payload) {
  return frame(type, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}
}  // namespace Message

void MessageParser::reserveBody(size_t needed) {
  if (needed <= body_.capacity()) return;
  // A first block sized by what has arrived, so a bare announcement costs little; past it the
  // announced size at once. Growing in steps measured several times slower than the copy itself
  // (each step copies again, and the allocator stops reusing the freed blocks).
  size_t first = std::max(needed * 4, size_t(65536));
  body_.reserve(std::min(body_.capacity() == 0 ? first : bodySize_, bodySize_));
}

void MessageParser::append(const uint8_t* data, size_t size) {
  // While a body is pending, bytes up to its announced size go straight into body_. Only the rest,
  // which starts the next frame, reaches buffer_.
  if (inBody_ && body_.size() < bodySize_) {
    size_t take = std::min(size, bodySize_ - body_.size());
    reserveBody(body_.size() + take);
    body_.insert(body_.end(), data, data + take);
    data += take;
    size -= take;
  }
  if (size == 0) return;
  // Drop consumed bytes once they outweigh what is left: each byte moves at most once more.
  if (start_ > 0 && start_ >= buffer_.size() - start_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + long(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<Frame> MessageParser::next() {
  // A pending body is returned once it is complete. body_ is reassigned after the move so that it
  // starts empty for the next frame.
  if (inBody_) {
    if (body_.size() < bodySize_) return std::nullopt;
    inBody_ = false;
    Bytes payload = std::move(body_);
    body_ = Bytes();
    auto type = messageType(bodyType_);
    // The type is checked after the payload is taken, so an unknown type consumes its frame.
    if (!type) throw ProtocolError::unknownType(bodyType_);
    return Frame{*type, std::move(payload)};
  }
  size_t available = buffer_.size() - start_;
  // Four length bytes and the type byte must be present before anything is read.
  if (available < 5) return std::nullopt;
  const uint8_t* p = buffer_.data() + start_;
  uint32_t length = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  // A length of zero leaves no room for the type byte. Both failures leave start_ untouched, so
  // the bytes stay buffered.
  if (length == 0 || length > limit_) throw ProtocolError::tooLarge();
  // Everything available belongs to this frame here, since it is shorter than 4 + length, so the
  // buffer can be cleared after copying.
  if (available < 4 + size_t(length)) {
    // Move the started body out of the buffer; the rest of it will be appended there directly.
    inBody_ = true;
    bodyType_ = p[4];
    bodySize_ = length - 1;
    body_ = Bytes();
    reserveBody(available - 5);
    body_.insert(body_.end(), p + 5, p + available);
    buffer_.clear();
    start_ = 0;
    return std::nullopt;
  }
  uint8_t typeByte = p[4];
  // length counts the type byte, so the payload is the length - 1 bytes that follow it.
  Bytes payload(p + 5, p + 4 + length);
  start_ += 4 + size_t(length);
  // Resetting once everything is consumed keeps the buffer from growing while frames arrive whole.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  auto type = messageType(typeByte);
  if (!type) throw ProtocolError::unknownType(typeByte);
  return Frame{*type, std::move(payload)};
}

}  // namespace LH
