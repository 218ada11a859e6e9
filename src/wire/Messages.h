#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/Settings.h"
#include "records/Records.h"
#include "wire/Protocol.h"

namespace LH {

enum class Quality { saver = 0, balanced = 1, high = 2 };
struct QualityParams {
  int fps;
  double scale;
  int64_t bitrate;  // bit/s
};
// 0 saver, 2 high, anything else balanced.
Quality qualityFromWire(int64_t value);
QualityParams params(Quality quality);

enum class AfterDisconnect { lock = 0, screenOff = 1, keep = 2 };
// 1 screenOff, 2 keep, anything else (or nothing) lock.
AfterDisconnect afterDisconnectFromWire(std::optional<int64_t> value);

enum class MouseButton : uint8_t { left = 0, right = 1, middle = 2 };

struct Modifiers {
  static constexpr uint32_t shift = 1, control = 2, option = 4, command = 8;
  uint32_t raw = 0;
  bool contains(uint32_t flag) const { return (raw & flag) != 0; }
};

inline constexpr int64_t defaultGraceSeconds = 15;
inline constexpr int64_t maxGraceSeconds = 600;
// Peer text: a device name is cut to 256 characters and at most 1,024 bytes before anything
// keeps, logs or shows it; a longer device id would be cut into another device's id, so it
// makes the hello undecodable instead.
inline constexpr size_t maxDeviceNameCharacters = 256;
inline constexpr size_t maxDeviceNameBytes = 1024;
inline constexpr size_t maxDeviceIdBytes = 256;

// The client's first message.
struct Hello {
  int64_t version = 0;
  std::string code;
  std::string deviceName;
  int64_t quality = 1;
  int64_t screenLong = 0;
  int64_t screenShort = 0;
  std::optional<bool> curtain;
  std::optional<int64_t> afterDisconnect;
  std::optional<std::string> token;
  std::optional<int64_t> graceSeconds;
  std::optional<bool> cursorShapes;
  std::optional<std::string> deviceId;

  // Nothing unless the payload is a JSON object with every required key of its type
  // (null counts as absent for the optional ones; integers must fit 64 bits; an integral
  // float such as 1.0 counts as an integer) and a device id of at most maxDeviceIdBytes.
  // The device name comes out cut to its limits. Time and memory grow linearly with the payload.
  static std::optional<Hello> decode(const Bytes& payload);

  Quality qualityChoice() const { return qualityFromWire(quality); }
  bool curtainOn() const { return curtain.value_or(true); }
  AfterDisconnect afterDisconnectChoice() const { return afterDisconnectFromWire(afterDisconnect); }
  int64_t graceChoice() const;  // 15 when absent, clamped to 0...600
  bool wantsCursorShapes() const { return cursorShapes.value_or(false); }
};

struct HelloAck {
  bool ok = false;
  std::optional<std::string> error;
  std::string hostName;
  std::optional<PairingGrant> grant;
  Json toJson() const;
  // The JSON text with the keys in field order (ok, error, hostName, grant).
  std::string jsonText() const;
};

struct HostState {
  bool locked = false;
  Json toJson() const { return Json{{"locked", locked}}; }
};

struct DisplayInfo {
  int64_t videoWidth = 0;
  int64_t videoHeight = 0;
  Json toJson() const { return Json{{"videoWidth", videoWidth}, {"videoHeight", videoHeight}}; }
};

namespace Message {
// A JSON frame; a record that cannot be encoded gives an empty payload.
Bytes json(MessageType type, const Json& record);
Bytes json(MessageType type, const HelloAck& r);
inline Bytes json(MessageType type, const HostState& r) { return json(type, r.toJson()); }
inline Bytes json(MessageType type, const DisplayInfo& r) { return json(type, r.toJson()); }
}  // namespace Message

// Binary client payloads. Each decode throws ProtocolError::truncated() when the payload is short;
// bytes after the last field are ignored.
struct PointerMove {
  float x, y;
  static PointerMove decode(const Bytes& payload);
};
struct PointerButton {
  uint8_t button;
  bool down;  // exactly 1 means pressed
  float x, y;
  static PointerButton decode(const Bytes& payload);
};
struct Scroll {
  float dx, dy;
  static Scroll decode(const Bytes& payload);
};
struct KeyEvent {
  uint16_t keyCode;
  bool down;
  Modifiers modifiers;
  static KeyEvent decode(const Bytes& payload);
};
struct SetAfterDisconnect {
  AfterDisconnect action;
  std::optional<int64_t> graceSeconds;  // present when two more bytes followed; at most 600
  static SetAfterDisconnect decode(const Bytes& payload);
};
Quality decodeSetQuality(const Bytes& payload);

// The first four letters or numbers (user-perceived characters whose first code point is a letter
// or number) of the upper-cased device id; nothing when fewer remain. Reads the id only as far
// as the fourth.
std::optional<std::string> shortId(const std::optional<std::string>& deviceId);
// "name（ID XXXX）", or the name alone without a short id.
std::string deviceLabel(const std::string& deviceName, const std::optional<std::string>& deviceId);

}  // namespace LH
