/*
 * Turns wire input into typed values and typed replies into wire output. Hello::decode streams the
 * hello payload through a SAX reader that records only the top-level keys it knows. It then checks
 * each recorded field's kind against whether the key is required and copies the values into a
 * Hello, trimming the device name. The binary input messages read fixed fields in order through
 * ByteReader, and small mapping functions turn wire integers into Quality and AfterDisconnect,
 * with a fallback for unknown values. Outgoing JSON is dumped and framed, with an empty payload in
 * place of text that cannot be dumped; shortId and deviceLabel build a display label from the
 * device id.
 */
#include "wire/Messages.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "base/Unicode.h"

namespace LH {

Quality qualityFromWire(int64_t value) {
  // Only 0 and 2 have levels of their own; 1 and every unknown value give balanced.
  if (value == 0) return Quality::saver;
  if (value == 2) return Quality::high;
  return Quality::balanced;
}

QualityParams params(Quality quality) {
  switch (quality) {
    case Quality::saver: return {30, 0.6, 1'200'000};
    case Quality::high: return {60, 1.0, 12'000'000};
    // Balanced falls through to the shared return, which also covers any value outside the enum.
    case Quality::balanced: break;
  }
  return {60, 0.85, 4'000'000};
}

AfterDisconnect afterDisconnectFromWire(std::optional<int64_t> value) {
  // A missing value, 0 and any unknown value all give lock.
  if (value == 1) return AfterDisconnect::screenOff;
  if (value == 2) return AfterDisconnect::keep;
  return AfterDisconnect::lock;
}

namespace {

// One top-level value of the hello object, as far as decoding needs to know it.
struct Field {
  // Missing is the default, so a key that never appears stays missing. Other marks values that no
  // field accepts, such as objects, arrays and out-of-range numbers.
  enum class Kind { missing, null, integer, boolean, text, other } kind = Kind::missing;
  int64_t integer = 0;
  bool flag = false;
  std::string string;
};

// These values index both kHelloKeys and HelloReader::fields, so the two lists must stay in the
// same order; kKeyCount sizes both.
enum HelloKey { kVersion, kCode, kDeviceName, kQuality, kScreenLong, kScreenShort, kCurtain, kAfterDisconnect,
                kToken, kGraceSeconds, kCursorShapes, kDeviceId, kKeyCount };
constexpr const char* kHelloKeys[kKeyCount] = {"version", "code", "deviceName", "quality", "screenLong",
                                              "screenShort", "curtain", "afterDisconnect", "token",
                                              "graceSeconds", "cursorShapes", "deviceId"};

// Reads the top level of one JSON object without building a document: nested values are only
// skipped, so a hostile payload costs no more memory than its own strings.
class HelloReader : public nlohmann::json_sax<Json> {
 public:
  Field fields[kKeyCount];
  // Set by a start_object at depth 0; decode rejects a payload that leaves it false.
  bool rootIsObject = false;

  bool null() override { return scalar([](Field& f) { f.kind = Field::Kind::null; }); }
  bool boolean(bool v) override {
    return scalar([&](Field& f) {
      f.kind = Field::Kind::boolean;
      f.flag = v;
    });
  }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    // Values above INT64_MAX cannot be held, so they mark the field other, which then fails the
    // integer check.
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return scalar([](Field& f) { f.kind = Field::Kind::other; });
    return integer(int64_t(v));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    // A literal without fraction or exponent landed here only because it overflowed 64 bits.
    bool integerLiteral = text.find_first_of(".eE") == string_t::npos;
    // 2^63 is exact as a double; the open range keeps every accepted value inside int64_t.
    constexpr double limit = 9223372036854775808.0;
    // Integral floats such as 3.0 or 1e3 count as integers (1e3 gives 1000); 2.5, infinities and
    // integer literals beyond 64 bits become other.
    if (!integerLiteral && std::isfinite(v) && v == std::trunc(v) && v > -limit && v < limit)
      return integer(int64_t(v));
    return scalar([](Field& f) { f.kind = Field::Kind::other; });
  }
  bool string(string_t& v) override {
    return scalar([&](Field& f) {
      f.kind = Field::Kind::text;
      f.string = std::move(v);
    });
  }
  // Returning false stops the parse, and sax_parse then reports failure.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // A nested container marks the current key's field other, and its contents are then skipped by
    // depth alone.
    if (depth_ == 0) rootIsObject = true;
    else if (!structured()) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // An array at the top is refused outright.
    if (depth_ == 0) return false;
    if (!structured()) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Only keys of the hello object itself choose a field. An unknown key sets -1, so its value is
    // ignored, and deeper keys leave current_ as it is.
    if (depth_ == 1) {
      current_ = -1;
      for (int i = 0; i < kKeyCount; ++i)
        if (k == kHelloKeys[i]) current_ = i;
    }
    return true;
  }
  // Any syntax error, including a truncated payload, ends with no Hello.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool integer(int64_t v) {
    return scalar([&](Field& f) {
      f.kind = Field::Kind::integer;
      f.integer = v;
    });
  }
  // A scalar at the top is not an object; inside the object it sets the current key's field
  // (the last of duplicate keys wins); deeper it is skipped.
  template <class Set>
  bool scalar(Set set) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && current_ >= 0) {
      // Reset first, so that an earlier duplicate's string or number does not linger.
      fields[current_] = Field{};
      set(fields[current_]);
    }
    return true;
  }
  bool structured() {
    return scalar([](Field& f) { f.kind = Field::Kind::other; });
  }

  int depth_ = 0;
  int current_ = -1;
};

// Required keys must be present and not null; optional ones may be missing or null.
// False when the value is of another type.
bool take(const Field& f, bool required, Field::Kind kind) {
  // Null counts the same as absence.
  if (f.kind == Field::Kind::missing || f.kind == Field::Kind::null) return !required;
  return f.kind == kind;
}

}  // namespace

std::optional<Hello> Hello::decode(const Bytes& payload) {
  HelloReader reader;
  // Fails on malformed JSON, on anything the reader refuses, and on a root that is not an object.
  if (!Json::sax_parse(payload.begin(), payload.end(), &reader) || !reader.rootIsObject) return std::nullopt;
  const Field* f = reader.fields;
  const bool required = true, optional = false;
  // Six keys are required and six are optional; the first mismatch ends the chain.
  bool ok = take(f[kVersion], required, Field::Kind::integer) && take(f[kCode], required, Field::Kind::text) &&
            take(f[kDeviceName], required, Field::Kind::text) && take(f[kQuality], required, Field::Kind::integer) &&
            take(f[kScreenLong], required, Field::Kind::integer) && take(f[kScreenShort], required, Field::Kind::integer) &&
            take(f[kCurtain], optional, Field::Kind::boolean) && take(f[kAfterDisconnect], optional, Field::Kind::integer) &&
            take(f[kToken], optional, Field::Kind::text) && take(f[kGraceSeconds], optional, Field::Kind::integer) &&
            take(f[kCursorShapes], optional, Field::Kind::boolean) && take(f[kDeviceId], optional, Field::Kind::text);
  if (!ok) return std::nullopt;
  // The id is limited in bytes and refused when too long, while the name is trimmed instead of
  // refused.
  if (f[kDeviceId].kind == Field::Kind::text && f[kDeviceId].string.size() > maxDeviceIdBytes) return std::nullopt;
  auto integer = [&](HelloKey k) { return f[k].kind == Field::Kind::integer ? std::optional(f[k].integer) : std::nullopt; };
  auto flag = [&](HelloKey k) { return f[k].kind == Field::Kind::boolean ? std::optional(f[k].flag) : std::nullopt; };
  auto text = [&](HelloKey k) { return f[k].kind == Field::Kind::text ? std::optional(f[k].string) : std::nullopt; };
  Hello h;
  // The required fields are known to have their kinds at this point, so they are read directly.
  h.version = f[kVersion].integer;
  h.code = f[kCode].string;
  // Cut to whole graphemes that fit both the character limit and the byte limit.
  h.deviceName = Unicode::prefixGraphemes(f[kDeviceName].string, maxDeviceNameCharacters, maxDeviceNameBytes);
  h.quality = f[kQuality].integer;
  h.screenLong = f[kScreenLong].integer;
  h.screenShort = f[kScreenShort].integer;
  h.curtain = flag(kCurtain);
  h.afterDisconnect = integer(kAfterDisconnect);
  h.token = text(kToken);
  h.graceSeconds = integer(kGraceSeconds);
  h.cursorShapes = flag(kCursorShapes);
  h.deviceId = text(kDeviceId);
  return h;
}

int64_t Hello::graceChoice() const {
  int64_t g = graceSeconds.value_or(defaultGraceSeconds);
  // An absent value takes the default; -5 gives 0, and values above the maximum give the maximum.
  return std::clamp<int64_t>(g, 0, maxGraceSeconds);
}

Json HelloAck::toJson() const {
  Json j = Json::object();
  j["ok"] = ok;
  if (error) j["error"] = *error;
  j["hostName"] = hostName;
  if (grant) j["grant"] = grant->toJson();
  return j;
}

std::string HelloAck::jsonText() const {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so keys come out as ok, error, hostName, grant.
  j["ok"] = ok;
  if (error) j["error"] = *error;
  j["hostName"] = hostName;
  if (grant) {
    nlohmann::ordered_json g;
    g["hostId"] = grant->hostId;
    g["token"] = grant->token;
    g["lookupKey"] = grant->lookupKey;
    // rendezvousURL appears only when set, and error likewise.
    if (grant->rendezvousURL) g["rendezvousURL"] = *grant->rendezvousURL;
    j["grant"] = std::move(g);
  }
  return j.dump();
}

namespace Message {
Bytes json(MessageType type, const HelloAck& r) {
  std::string text;
  try {
    text = r.jsonText();
  } catch (const Json::exception&) {
    text.clear();
  }
  return frame(type, text);
}

Bytes json(MessageType type, const Json& record) {
  std::string text;
  try {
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
  // Two f32 values, x then y; the read order is the wire layout.
  m.x = r.f32();
  m.y = r.f32();
  return m;
}

PointerButton PointerButton::decode(const Bytes& payload) {
  ByteReader r(payload);
  PointerButton b;
  b.button = r.u8();
  // Only the byte 1 means down; any other value means up.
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
  // Layout: u16 key code, u8 down flag, u32 modifier bits.
  k.modifiers.raw = r.u32();
  return k;
}

SetAfterDisconnect SetAfterDisconnect::decode(const Bytes& payload) {
  ByteReader r(payload);
  SetAfterDisconnect s;
  // Unknown action bytes fall back as they do in afterDisconnectFromWire.
  s.action = afterDisconnectFromWire(r.u8());
  // The grace period is optional on the wire. It is read only when two bytes remain and is capped
  // at maxGraceSeconds.
  if (r.remaining() >= 2) s.graceSeconds = std::min<int64_t>(r.u16(), maxGraceSeconds);
  return s;
}

Quality decodeSetQuality(const Bytes& payload) {
  ByteReader r(payload);
  return qualityFromWire(r.u8());
}

std::optional<std::string> shortId(const std::optional<std::string>& deviceId) {
  if (!deviceId) return std::nullopt;
  std::string kept;
  size_t count = 0;
  Unicode::forEachGrapheme(*deviceId, [&](std::string_view character) {
    // ASCII path: letters and digits are kept upper-cased and everything else is skipped; the
    // callback returns false once four are kept. For example, "ab-12cd" gives "AB12".
    if (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80) {  // ASCII, the usual case
      char c = character[0];
      if (!std::isalnum(static_cast<unsigned char>(c))) return true;
      kept += char(std::toupper(static_cast<unsigned char>(c)));
      return ++count < 4;
    }
    // Upper-casing may make several characters of one ("ß" gives "SS").
    for (const std::string& upper : Unicode::graphemes(Unicode::upper(character))) {
      std::u32string codePoints = Unicode::decode(upper);
      // Only pieces that begin with a letter or number are kept, and each kept piece counts as one
      // of the four.
      if (codePoints.empty() || !Unicode::isLetterOrNumber(codePoints[0])) continue;
      kept += upper;
      if (++count == 4) return false;
    }
    return true;
  });
  // Fewer than four usable characters give no short id.
  if (count < 4) return std::nullopt;
  return kept;
}

std::string deviceLabel(const std::string& deviceName, const std::optional<std::string>& deviceId) {
  // For example, "Tablet" with id "a1b2c3" gives "Tablet（ID A1B2）"; without a usable short id, the
  // name stands alone.
  if (auto id = shortId(deviceId)) return deviceName + "（ID " + *id + "）";
  return deviceName;
}

}  // namespace LH
