/*
 * Decodes the client's session messages and maps their wire numbers to settings. Hello is JSON:
 * each key is read by a small template that separates required from optional keys and accepts
 * integers only when they fit 64 bits. The other messages are fixed binary layouts read field by
 * field with ByteReader. Outgoing JSON records are framed with their type. A device's name is
 * labelled with a short ID drawn from its device ID.
 */
#include "session/Messages.h"

#include <cmath>
#include <limits>

#include "base/Unicode.h"

namespace LH {

// 0 is saver and 2 is high; 1 and any unknown value give balanced.
Quality qualityFromWire(int64_t value) {
  if (value == 0) return Quality::saver;
  if (value == 2) return Quality::high;
  return Quality::balanced;
}

// Balanced's values also follow the switch, so an enum value outside the three cases gets
// balanced's.
QualityParams params(Quality quality) {
  switch (quality) {
    case Quality::saver: return {30, 0.6, 1'200'000};
    case Quality::high: return {60, 1.0, 12'000'000};
    case Quality::balanced: break;
  }
  return {60, 0.85, 4'000'000};
}

// A missing value or anything but 1 or 2 gives lock.
AfterDisconnect afterDisconnectFromWire(std::optional<int64_t> value) {
  if (value == 1) return AfterDisconnect::screenOff;
  if (value == 2) return AfterDisconnect::keep;
  return AfterDisconnect::lock;
}

namespace {

// A JSON integer that fits a signed 64-bit value (an integral float counts, as JSON has one number type).
std::optional<int64_t> asInt64(const Json& v) {
  if (v.is_number_unsigned()) {
    // Unsigned values above the signed maximum, such as 2^63, are refused rather than wrapped.
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bounds are ±2^63; the upper one is exclusive, as 2^63 itself does not fit. 3.0 gives 3,
    // while 3.5 is refused.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
      return int64_t(d);
  }
  return std::nullopt;
}

// Reads one key. Required keys must be present and not null; optional ones may be missing or null.
// Returns false when the value is of another type.
template <class T>
bool read(const Json& obj, const char* key, bool required, std::optional<T>& out) {
  auto it = obj.find(key);
  // A missing or null key succeeds only for an optional key, and leaves out untouched.
  if (it == obj.end() || it->is_null()) return !required;
  if constexpr (std::is_same_v<T, int64_t>) {
    out = asInt64(*it);
    // A number that is not integral or does not fit fails the read, as a wrong type does.
    return out.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  }
  return true;
}

}  // namespace

std::optional<Hello> Hello::decode(const Bytes& payload) {
  Json obj = Json::parse(payload.begin(), payload.end(), nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  Hello h;
  std::optional<int64_t> version, quality, screenLong, screenShort;
  std::optional<std::string> code, deviceName;
  // && stops at the first failed read; optional values go straight into h, while required ones
  // wait in locals until all have passed.
  bool ok = read(obj, "version", true, version) && read(obj, "code", true, code) &&
            read(obj, "deviceName", true, deviceName) && read(obj, "quality", true, quality) &&
            read(obj, "screenLong", true, screenLong) && read(obj, "screenShort", true, screenShort) &&
            read(obj, "curtain", false, h.curtain) && read(obj, "afterDisconnect", false, h.afterDisconnect) &&
            read(obj, "token", false, h.token) && read(obj, "graceSeconds", false, h.graceSeconds) &&
            read(obj, "cursorShapes", false, h.cursorShapes) && read(obj, "deviceId", false, h.deviceId);
  if (!ok) return std::nullopt;
  // Once ok holds, every required optional has a value.
  h.version = *version;
  h.code = std::move(*code);
  h.deviceName = std::move(*deviceName);
  h.quality = *quality;
  h.screenLong = *screenLong;
  h.screenShort = *screenShort;
  return h;
}

int64_t Hello::graceChoice() const {
  // A missing value takes the default, then clamping keeps it in 0...maxGraceSeconds, so -5 gives
  // 0.
  int64_t g = graceSeconds.value_or(defaultGraceSeconds);
  return std::clamp<int64_t>(g, 0, maxGraceSeconds);
}

Json HelloAck::toJson() const {
  Json j = Json::object();
  j["ok"] = ok;
  // error and grant appear only when set; ok and hostName are always written.
  if (error) j["error"] = *error;
  j["hostName"] = hostName;
  if (grant) j["grant"] = grant->toJson();
  return j;
}

namespace Message {
Bytes json(MessageType type, const Json& record) {
  std::string text;
  try {
    // dump throws on invalid UTF-8 text, which is caught here.
    text = record.dump();
  } catch (const Json::exception&) {
    text.clear();  // invalid UTF-8 inside: the frame goes out empty
  }
  return frame(type, text);
}
}  // namespace Message

PointerMove PointerMove::decode(const Bytes& payload) {
  ByteReader r(payload);
  PointerMove m;
  // The layout is x then y, each a 32-bit float.
  m.x = r.f32();
  m.y = r.f32();
  return m;
}

PointerButton PointerButton::decode(const Bytes& payload) {
  ByteReader r(payload);
  PointerButton b;
  b.button = r.u8();
  // Only a byte of exactly 1 means down; 2 reads as up.
  b.down = r.u8() == 1;
  b.x = r.f32();
  b.y = r.f32();
  return b;
}

Scroll Scroll::decode(const Bytes& payload) {
  ByteReader r(payload);
  Scroll s;
  s.dx = r.f32();
  s.dy = r.f32();
  return s;
}

KeyEvent KeyEvent::decode(const Bytes& payload) {
  ByteReader r(payload);
  KeyEvent k;
  k.keyCode = r.u16();
  k.down = r.u8() == 1;
  k.modifiers.raw = r.u32();
  return k;
}

SetAfterDisconnect SetAfterDisconnect::decode(const Bytes& payload) {
  ByteReader r(payload);
  SetAfterDisconnect s;
  // The action byte always goes through the wire mapping, so an unknown byte gives lock.
  s.action = afterDisconnectFromWire(r.u8());
  // The trailing grace value is optional; it is read only when two bytes remain and is capped, so
  // 65535 becomes maxGraceSeconds.
  if (r.remaining() >= 2) s.graceSeconds = std::min<int64_t>(r.u16(), maxGraceSeconds);
  return s;
}

Quality decodeSetQuality(const Bytes& payload) {
  ByteReader r(payload);
  return qualityFromWire(r.u8());
}

std::optional<std::string> shortId(const std::optional<std::string>& deviceId) {
  if (!deviceId) return std::nullopt;
  std::u32string kept;
  for (char32_t c : Unicode::decode(Unicode::upper(*deviceId)))
    if (Unicode::isLetterOrNumber(c)) kept += c;
  // Fewer than four letters or numbers gives nothing; "ab-12cd" gives "AB12".
  if (kept.size() < 4) return std::nullopt;
  return Unicode::encode(std::u32string_view(kept).substr(0, 4));
}

std::string deviceLabel(const std::string& deviceName, const std::optional<std::string>& deviceId) {
  // With a short ID the label becomes the name followed by "（ID AB12）"; otherwise the name stands
  // alone.
  if (auto id = shortId(deviceId)) return deviceName + "（ID " + *id + "）";
  return deviceName;
}

}  // namespace LH
