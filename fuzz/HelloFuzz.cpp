// Decodes any byte sequence as a hello. Checks that decoding never crashes, holds memory within a
// small multiple of the payload (no document is built), and agrees with a plain reading of the
// same JSON through a parsed document; then exercises what the server does with a decoded hello
// (short id, label, escaping for the log, the reply that echoes the device name).
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "HeapWatch.h"
#include "base/Log.h"
#include "base/Unicode.h"
#include "wire/Messages.h"

using namespace LH;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "HelloFuzz: %s\n", what);
    std::abort();
  }
}

// The device name as it is kept: whole characters, at most maxDeviceNameCharacters of them in at most
// maxDeviceNameBytes bytes; a first character longer than that alone is cut between code points.
// Built from the whole text's characters, not the decoder's own prefix reading.
std::string keptName(const std::string& name) {
  // No more characters than bytes: a short name is kept whole.
  if (name.size() <= maxDeviceNameCharacters) return name;
  std::string kept;
  size_t count = 0;
  for (const auto& character : Unicode::graphemes(name)) {
    if (count == maxDeviceNameCharacters) break;
    if (kept.size() + character.size() > maxDeviceNameBytes) {
      if (count == 0) kept = Unicode::truncateBytes(character, maxDeviceNameBytes);
      break;
    }
    kept += character;
    ++count;
  }
  return kept;
}

// The reference reading: required keys present and not null, every known key of its JSON type,
// a device id within its limit, the device name cut to its limits.
std::optional<Hello> reference(const uint8_t* data, size_t size) {
  Json j = Json::parse(data, data + size, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // Nothing to read (absent or null): fine unless required. Otherwise false for another type.
  auto find = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  auto text = [&](const char* key, bool required, std::optional<std::string>& out) {
    const Json* v = find(key);
    if (!v) return !required;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool required, std::optional<bool>& out) {
    const Json* v = find(key);
    if (!v) return !required;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  auto integer = [&](const char* key, bool required, std::optional<int64_t>& out) {
    const Json* v = find(key);
    if (!v) return !required;
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > uint64_t(INT64_MAX)) return false;
      out = int64_t(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else if (v->is_number_float()) {
      // An integer literal beyond 64 bits arrives here as a float of magnitude 2^63 or more.
      double d = v->get<double>();
      if (!std::isfinite(d) || d != std::trunc(d) || !(d > -9223372036854775808.0 && d < 9223372036854775808.0))
        return false;
      out = int64_t(d);
    } else {
      return false;
    }
    return true;
  };
  Hello h;
  std::optional<int64_t> version, quality, screenLong, screenShort;
  std::optional<std::string> code, deviceName;
  bool ok = integer("version", true, version) && text("code", true, code) && text("deviceName", true, deviceName) &&
            integer("quality", true, quality) && integer("screenLong", true, screenLong) &&
            integer("screenShort", true, screenShort) && flag("curtain", false, h.curtain) &&
            integer("afterDisconnect", false, h.afterDisconnect) && text("token", false, h.token) &&
            integer("graceSeconds", false, h.graceSeconds) && flag("cursorShapes", false, h.cursorShapes) &&
            text("deviceId", false, h.deviceId);
  if (!ok) return std::nullopt;
  if (h.deviceId && h.deviceId->size() > maxDeviceIdBytes) return std::nullopt;
  h.version = *version;
  h.code = *code;
  h.deviceName = keptName(*deviceName);
  h.quality = *quality;
  h.screenLong = *screenLong;
  h.screenShort = *screenShort;
  return h;
}

bool same(const Hello& a, const Hello& b) {
  return a.version == b.version && a.code == b.code && a.deviceName == b.deviceName && a.quality == b.quality &&
         a.screenLong == b.screenLong && a.screenShort == b.screenShort && a.curtain == b.curtain &&
         a.afterDisconnect == b.afterDisconnect && a.token == b.token && a.graceSeconds == b.graceSeconds &&
         a.cursorShapes == b.cursorShapes && a.deviceId == b.deviceId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes payload(data, data + size);
  std::optional<Hello> hello;
  {
    HeapWatch::Scope heap;
    hello = Hello::decode(payload);
    // The lexer's token buffers grow by doubling; the kept texts are copies of input strings.
    check(heap.peakBytes() <= int64_t(6 * size + 16384), "decoding allocated beyond the payload");
  }

  auto expected = reference(data, size);
  check(hello.has_value() == expected.has_value(), "decoding disagrees with the reference reading");
  if (!hello) return 0;
  check(same(*hello, *expected), "decoded values disagree with the reference reading");

  int64_t grace = hello->graceChoice();
  check(grace >= 0 && grace <= 600, "grace out of range");
  auto id = shortId(hello->deviceId);
  check(!id || !id->empty(), "empty short id");
  std::string label = deviceLabel(hello->deviceName, hello->deviceId);
  std::string logged = escaped(label);
  check(logged.find('\n') == std::string::npos && logged.find('\r') == std::string::npos, "escaped text breaks lines");
  HelloAck ack{false, std::nullopt, hello->deviceName, std::nullopt};
  Bytes reply = Message::json(MessageType::helloAck, ack);
  check(reply.size() > 5, "a decoded name could not be echoed");
  return 0;
}
