/*
 * Tests the wire messages: a JSON hello from the peer is decoded strictly (required keys, exact
 * types, 64-bit integers, text limits), and its optional settings fall back to defaults or are
 * clamped. Fixed binary payloads are read big-endian from their start; extra bytes are ignored and
 * short input throws ProtocolError. JSON replies are framed by Message::json with a fixed key
 * order, and shortId and deviceLabel build a short device tag. Most cases splice keys into one
 * minimal valid hello through hello(), relying on later duplicate keys replacing earlier ones.
 */
#include "wire/Messages.h"

#include <gtest/gtest.h>

#include "base/Encoding.h"

using namespace LH;

namespace {

// Spaces only group the hex for reading; value() throws if the rest is not valid hex, so a typo in
// a case fails the test instead of feeding wrong bytes.
Bytes hx(std::string text) {
  std::erase(text, ' ');
  return hexDecode(text).value();
}

// The closing brace is left off so hello() can splice further keys in before closing the object.
const char* kMinimalHello =
    R"({"version":1,"code":"123456","deviceName":"iPad","quality":1,"screenLong":2732,"screenShort":2048)";

// A valid hello with `extra` spliced in ("" for none); later duplicate keys replace earlier ones.
std::optional<Hello> hello(const std::string& extra) {
  // The comma is added only for a non-empty extra: hello("") is the minimal object plus "}", while
  // hello(R"("curtain":true)") ends ...2048,"curtain":true}.
  std::string text = std::string(kMinimalHello) + (extra.empty() ? "" : "," + extra) + "}";
  return Hello::decode(toBytes(text));
}

// With every optional key left out: curtain on, lock after disconnect, a 15-second grace, no
// cursor shapes, and neither token nor device id.
TEST(Hello, MinimalHelloDecodesWithDefaults) {
  auto h = hello("");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 1);
  EXPECT_EQ(h->code, "123456");
  EXPECT_EQ(h->deviceName, "iPad");
  EXPECT_EQ(h->screenLong, 2732);
  EXPECT_EQ(h->screenShort, 2048);
  EXPECT_TRUE(h->curtainOn());
  EXPECT_EQ(h->afterDisconnectChoice(), AfterDisconnect::lock);
  EXPECT_EQ(h->graceChoice(), 15);
  EXPECT_FALSE(h->wantsCursorShapes());
  EXPECT_FALSE(h->token);
  EXPECT_FALSE(h->deviceId);
}

TEST(Hello, EveryRequiredKeyIsRequired) {
  const char* keys[] = {"version", "code", "deviceName", "quality", "screenLong", "screenShort"};
  for (const char* key : keys) {
    // The object is parsed afresh for each key, so exactly one required key is missing or null in
    // each check.
    Json j = Json::parse(std::string(kMinimalHello) + "}");
    j.erase(key);
    EXPECT_FALSE(Hello::decode(toBytes(j.dump()))) << "without " << key;
    // Putting the key back as null must fail too, since null stands for absent and required keys
    // cannot be absent.
    j[key] = nullptr;
    EXPECT_FALSE(Hello::decode(toBytes(j.dump()))) << key << " null";
  }
}

struct DecodeCase {
  const char* extra;
  bool decodes;
};

class HelloDecoding : public testing::TestWithParam<DecodeCase> {};

// The extra text is streamed with a failing expectation so the failing row can be found in the
// output.
TEST_P(HelloDecoding, Table) { EXPECT_EQ(hello(GetParam().extra).has_value(), GetParam().decodes) << GetParam().extra; }

// Because extra follows the minimal keys, "version":null overrides the valid version instead of
// adding a second one. Worked bounds: 9223372036854775807 is the largest int64 and decodes, one
// more does not; 9.3e18 is above that maximum and 1e400 overflows a double, so both are refused,
// while 2.0 and 2e0 are integral and accepted.
INSTANTIATE_TEST_SUITE_P(
    WrongTypesNullsAndHugeIntegers, HelloDecoding,
    testing::Values(
        // Another JSON type.
        DecodeCase{R"("version":"1")", false}, DecodeCase{R"("code":123456)", false},
        DecodeCase{R"("deviceName":["iPad"])", false}, DecodeCase{R"("quality":true)", false},
        DecodeCase{R"("quality":1.5)", false}, DecodeCase{R"("screenLong":{})", false},
        DecodeCase{R"("curtain":"yes")", false}, DecodeCase{R"("curtain":1)", false},
        DecodeCase{R"("afterDisconnect":"keep")", false}, DecodeCase{R"("token":5)", false},
        DecodeCase{R"("graceSeconds":[15])", false}, DecodeCase{R"("cursorShapes":0)", false},
        DecodeCase{R"("deviceId":{"a":1})", false},
        // Null counts as absent for optional keys only.
        DecodeCase{R"("version":null)", false}, DecodeCase{R"("curtain":null)", true},
        DecodeCase{R"("afterDisconnect":null)", true}, DecodeCase{R"("token":null)", true},
        DecodeCase{R"("graceSeconds":null)", true}, DecodeCase{R"("cursorShapes":null)", true},
        DecodeCase{R"("deviceId":null)", true},
        // Integers must fit 64 signed bits.
        DecodeCase{R"("version":9223372036854775807)", true}, DecodeCase{R"("version":-9223372036854775808)", true},
        DecodeCase{R"("version":9223372036854775808)", false}, DecodeCase{R"("version":-9223372036854775809)", false},
        DecodeCase{R"("version":18446744073709551616)", false},
        DecodeCase{R"("graceSeconds":99999999999999999999999)", false},
        DecodeCase{R"("quality":1e400)", false}, DecodeCase{R"("quality":9.3e18)", false},
        // An integral number written as a float is the same JSON number.
        DecodeCase{R"("version":2.0)", true}, DecodeCase{R"("quality":2e0)", true},
        // Unknown keys, nested or not, are ignored.
        DecodeCase{R"("extra":{"a":[1,{"b":null}],"c":"d"},"more":[[[]]])", true}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return "case" + std::to_string(info.index); });

// Empty text, other JSON types, an unclosed or trailing-comma object, two objects, a leading
// byte-order mark, and {} (which lacks the required keys) are all refused.
TEST(Hello, PayloadsThatAreNotOneObjectDoNotDecode) {
  const char* payloads[] = {"",       "[]",  "5",   "\"x\"", "null", "{",
                            "{}",     "{} {}", "{\"version\":1,}",
                            "\xEF\xBB\xBF{}"};
  for (const char* p : payloads) EXPECT_FALSE(Hello::decode(toBytes(p))) << p;
  // Invalid UTF-8 inside a text.
  EXPECT_FALSE(hello("\"deviceName\":\"\xC3\x28\""));
  // Trailing garbage after a valid hello.
  EXPECT_FALSE(Hello::decode(toBytes(std::string(kMinimalHello) + "} x")));
}

TEST(Hello, LaterDuplicateKeyWins) {
  // The spliced deviceName comes after the minimal one, so the later value is the one kept.
  auto h = hello(R"("deviceName":"iPhone")");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->deviceName, "iPhone");
}

TEST(Hello, OptionalValuesAreRead) {
  // afterDisconnect 2 maps to keep, as in the mapping table below.
  auto h = hello(R"("curtain":false,"afterDisconnect":2,"token":"tok","graceSeconds":30,"cursorShapes":true,"deviceId":"d-1")");
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->curtainOn());
  EXPECT_EQ(h->afterDisconnectChoice(), AfterDisconnect::keep);
  EXPECT_EQ(h->token, "tok");
  EXPECT_EQ(h->graceChoice(), 30);
  EXPECT_TRUE(h->wantsCursorShapes());
  EXPECT_EQ(h->deviceId, "d-1");
}

TEST(Hello, GraceQualityCurtainAndAfterDisconnectMapping) {
  struct {
    const char* extra;
    int64_t grace;
  } graces[] = {{"", 15}, {R"("graceSeconds":-5)", 0}, {R"("graceSeconds":0)", 0}, {R"("graceSeconds":600)", 600},
                {R"("graceSeconds":601)", 600}, {R"("graceSeconds":-9223372036854775808)", 0}};
  // graceSeconds is clamped to 0..600, with 15 when absent: -5 and the int64 minimum become 0, and
  // 601 becomes 600.
  for (auto& c : graces) EXPECT_EQ(hello(c.extra)->graceChoice(), c.grace) << c.extra;

  struct {
    const char* extra;
    Quality quality;
  } qualities[] = {{R"("quality":0)", Quality::saver},    {R"("quality":1)", Quality::balanced},
                   {R"("quality":2)", Quality::high},     {R"("quality":7)", Quality::balanced},
                   {R"("quality":-1)", Quality::balanced}};
  // Only 0, 1 and 2 name a quality; any other number, including 7 and -1, falls back to balanced.
  for (auto& c : qualities) EXPECT_EQ(hello(c.extra)->qualityChoice(), c.quality) << c.extra;

  struct {
    const char* extra;
    AfterDisconnect action;
  } actions[] = {{"", AfterDisconnect::lock},
                 {R"("afterDisconnect":0)", AfterDisconnect::lock},
                 {R"("afterDisconnect":1)", AfterDisconnect::screenOff},
                 {R"("afterDisconnect":2)", AfterDisconnect::keep},
                 {R"("afterDisconnect":3)", AfterDisconnect::lock},
                 {R"("afterDisconnect":-1)", AfterDisconnect::lock}};
  // Absent or out-of-range values such as 3 and -1 fall back to lock; 1 is screenOff and 2 is
  // keep.
  for (auto& c : actions) EXPECT_EQ(hello(c.extra)->afterDisconnectChoice(), c.action) << c.extra;

  EXPECT_TRUE(hello("")->curtainOn());
  EXPECT_TRUE(hello(R"("curtain":true)")->curtainOn());
  EXPECT_FALSE(hello(R"("curtain":false)")->curtainOn());
  EXPECT_FALSE(hello(R"("cursorShapes":false)")->wantsCursorShapes());
}

TEST(Quality, ParamsAndWireValues) {
  EXPECT_EQ(qualityFromWire(0), Quality::saver);
  EXPECT_EQ(qualityFromWire(2), Quality::high);
  // An unnamed wire value such as 255 becomes balanced; the rows then pin the frame rate, scale
  // and bitrate params() gives each quality.
  EXPECT_EQ(qualityFromWire(255), Quality::balanced);
  struct {
    Quality q;
    int fps;
    double scale;
    int64_t bitrate;
  } rows[] = {{Quality::saver, 30, 0.6, 1'200'000}, {Quality::balanced, 60, 0.85, 4'000'000},
              {Quality::high, 60, 1.0, 12'000'000}};
  for (auto& r : rows) {
    EXPECT_EQ(params(r.q).fps, r.fps);
    EXPECT_DOUBLE_EQ(params(r.q).scale, r.scale);
    EXPECT_EQ(params(r.q).bitrate, r.bitrate);
  }
}

TEST(BinaryPayloads, SetAfterDisconnect) {
  struct {
    const char* bytes;
    AfterDisconnect action;
    std::optional<int64_t> grace;
  } cases[] = {
      {"01", AfterDisconnect::screenOff, std::nullopt},
      {"02 00", AfterDisconnect::keep, std::nullopt},  // one byte of grace is no grace
      {"02 03 00", AfterDisconnect::keep, 600},        // 768 clamped
      {"00 00 0A", AfterDisconnect::lock, 10},
      {"07 02 58 FF", AfterDisconnect::lock, 600},
      {"01 00 00", AfterDisconnect::screenOff, 0},
  };
  for (auto& c : cases) {
    auto s = SetAfterDisconnect::decode(hx(c.bytes));
    EXPECT_EQ(s.action, c.action) << c.bytes;
    EXPECT_EQ(s.graceSeconds, c.grace) << c.bytes;
  }
  // With no action byte at all, the payload is refused.
  EXPECT_THROW(SetAfterDisconnect::decode(Bytes{}), ProtocolError);
}

TEST(BinaryPayloads, FieldsFromTheStartExtraBytesIgnoredShortRefused) {
  // Button byte, down byte, then x and y as big-endian IEEE floats: 3F000000 is 0.5 and 3E800000
  // is 0.25; the eleventh byte FF lies past the fields and is ignored.
  auto button = PointerButton::decode(hx("01 01 3F 00 00 00 3E 80 00 00 FF"));
  EXPECT_EQ(button.button, 1);
  EXPECT_TRUE(button.down);
  EXPECT_EQ(button.x, 0.5f);
  EXPECT_EQ(button.y, 0.25f);
  EXPECT_FALSE(PointerButton::decode(hx("00 02 3F 00 00 00 3E 80 00 00")).down) << "only exactly 1 presses";

  // A big-endian 16-bit key code 0x0031, the down byte, then a 32-bit modifier set whose value 9
  // holds shift and command but not option.
  auto key = KeyEvent::decode(hx("00 31 01 00 00 00 09"));
  EXPECT_EQ(key.keyCode, 0x31);
  EXPECT_TRUE(key.down);
  EXPECT_TRUE(key.modifiers.contains(Modifiers::shift));
  EXPECT_TRUE(key.modifiers.contains(Modifiers::command));
  EXPECT_FALSE(key.modifiers.contains(Modifiers::option));

  // Moves and scrolls are two big-endian floats each: 3F800000 is 1.0, C0200000 is -2.5 and
  // 40200000 is 2.5.
  auto move = PointerMove::decode(hx("3F 80 00 00 00 00 00 00"));
  EXPECT_EQ(move.x, 1.0f);
  EXPECT_EQ(move.y, 0.0f);
  auto scroll = Scroll::decode(hx("C0 20 00 00 40 20 00 00"));
  EXPECT_EQ(scroll.dx, -2.5f);
  EXPECT_EQ(scroll.dy, 2.5f);
  EXPECT_EQ(decodeSetQuality(hx("00")), Quality::saver);
  // Only the first byte picks the quality; the 0x99 after it is ignored.
  EXPECT_EQ(decodeSetQuality(hx("02 99")), Quality::high);

  // Each short input is one byte under what its fields need (7 of 8, 9 of 10, 6 of 7), or empty
  // for scroll and quality.
  EXPECT_THROW(PointerMove::decode(hx("3F 80 00 00 00 00 00")), ProtocolError);
  EXPECT_THROW(PointerButton::decode(hx("00 01 3F 00 00 00 3E 80 00")), ProtocolError);
  EXPECT_THROW(Scroll::decode(Bytes{}), ProtocolError);
  EXPECT_THROW(KeyEvent::decode(hx("00 31 01 00 00 00")), ProtocolError);
  EXPECT_THROW(decodeSetQuality(Bytes{}), ProtocolError);
}

// The JSON text inside a frame built by Message::json.
std::string payloadText(const Bytes& frame) {
  EXPECT_GE(frame.size(), 5u);
  // The first four bytes are a big-endian length counting the type byte plus the payload, hence
  // the size-minus-4 check and the payload starting after byte 4.
  uint32_t length = uint32_t(frame[0]) << 24 | uint32_t(frame[1]) << 16 | uint32_t(frame[2]) << 8 | frame[3];
  EXPECT_EQ(length, frame.size() - 4);
  return std::string(frame.begin() + 5, frame.end());
}

TEST(HelloAck, FailureHasExactlyOkErrorAndHostNameInOrder) {
  HelloAck ack{false, "コードが違います", "Mac", std::nullopt};
  Bytes frame = Message::json(MessageType::helloAck, ack);
  // 0x02 is the helloAck type byte. Keys come out in a fixed order, an absent grant is left out
  // rather than written as null, and the non-ASCII error is written as raw UTF-8.
  EXPECT_EQ(frame[4], 0x02);
  EXPECT_EQ(payloadText(frame), R"({"ok":false,"error":"コードが違います","hostName":"Mac"})");
}

TEST(HelloAck, SuccessCarriesTheGrantAndNoError) {
  // With ok true, the absent error is omitted and grant appears with its three keys; rendezvousURL
  // is left out while unset.
  HelloAck ack{true, std::nullopt, "Mac", PairingGrant{"h", "t", "k", std::nullopt}};
  EXPECT_EQ(payloadText(Message::json(MessageType::helloAck, ack)),
            R"({"ok":true,"hostName":"Mac","grant":{"hostId":"h","token":"t","lookupKey":"k"}})");
  ack.grant->rendezvousURL = "https://example.test/lh/";
  // Once set, rendezvousURL is written, and the framed JSON equals toJson() exactly.
  Json j = Json::parse(payloadText(Message::json(MessageType::helloAck, ack)));
  EXPECT_EQ(j["grant"]["rendezvousURL"], "https://example.test/lh/");
  EXPECT_EQ(j, ack.toJson());
}

TEST(JsonMessages, HostStateDisplayInfoAndEncodingFailure) {
  EXPECT_EQ(Json::parse(payloadText(Message::json(MessageType::hostState, HostState{true}))), Json({{"locked", true}}));
  EXPECT_EQ(Json::parse(payloadText(Message::json(MessageType::displayInfo, DisplayInfo{1590, 994}))),
            Json({{"videoWidth", 1590}, {"videoHeight", 994}}));
  // Text that is not UTF-8 cannot be encoded: the frame goes out with an empty payload.
  HelloAck bad{false, "x", "\xFF\xFE", std::nullopt};
  // Length 1 covers only the type byte 0x02, so the header is all that is sent.
  EXPECT_EQ(Message::json(MessageType::helloAck, bad), hx("00 00 00 01 02"));
  // The same holds for hostState, type byte 0x51, when a value is the lone lead byte 0xC3.
  EXPECT_EQ(Message::json(MessageType::hostState, Json{{"k", "\xC3"}}), hx("00 00 00 01 51"));
}

// shortId keeps the first four letters or digits, upper-cased, and gives nothing when fewer than
// four exist, as with a-b-c. Separators and emoji are skipped, other scripts count, and a
// combining mark stays with its letter without counting.
TEST(ShortId, Table) {
  struct {
    std::optional<std::string> id;
    std::optional<std::string> expected;
  } cases[] = {
      {"ab-12-cd", "AB12"},
      {"a-b-c", std::nullopt},
      {std::nullopt, std::nullopt},
      {"1234567", "1234"},
      {"x9y8-z7", "X9Y8"},
      {"", std::nullopt},
      {"--__ ..", std::nullopt},
      {"straße", "STRA"},
      {"ß-ab", "SSAB"},           // upper-casing comes first
      {"あい-うえお", "あいうえ"},  // letters of any script
      {"e\u0301fgh", "E\u0301FGH"},  // a character keeps its combining mark
      {"\u0661\u0662-\u0663\u0664", "\u0661\u0662\u0663\u0664"},
      {"😀ab😀cd", "ABCD"},
  };
  for (auto& c : cases) EXPECT_EQ(shortId(c.id), c.expected) << c.id.value_or("(none)");
}

// Limits on peer text: a device id of more than 256 bytes does not decode (it is not cut into
// another device's id); the name comes out cut to 256 characters and 1,024 bytes.
TEST(Hello, PeerTextLimits) {
  // Worked: 86 x plus seven 3-byte CJK characters is 107 bytes and decodes; 240 x plus six of them
  // is 258 bytes and is refused, although only 246 characters.
  struct Case {
    std::string id;
    bool decodes;
  } ids[] = {{std::string(256, 'a'), true}, {std::string(257, 'a'), false}, {std::string(86, 'x') + "日本語の端末名", true},
             {std::string(240, 'x') + "日本語の端末", false}};
  for (auto& c : ids) {
    EXPECT_EQ(hello("\"deviceId\":\"" + c.id + "\"").has_value(), c.decodes) << c.id.size();
  }
  std::string marks = "a";
  // One letter with 600 two-byte combining accents is a single character of 1,201 bytes, so the
  // character limit does not bite and the byte limit does.
  for (int i = 0; i < 600; ++i) marks += "\u0301";
  auto h = hello("\"deviceName\":\"" + marks + "\"");
  ASSERT_TRUE(h);
  // A 1,024-byte cut would end inside the 512th accent, so it falls back to the boundary at 1,023
  // bytes: the letter plus 511 accents.
  EXPECT_EQ(h->deviceName, marks.substr(0, 1023));
}

// Only the start of the id is read: the fourth letter ends the walk.
TEST(ShortId, ReadsOnlyAsFarAsTheFourthCharacter) {
  std::string id = "ab-cd" + std::string(16 * 1024 * 1024, '-');
  EXPECT_EQ(shortId(id), "ABCD");
  // Here the third letter sits after 1 MiB of dashes and no fourth follows, so there is no short
  // id.
  EXPECT_EQ(shortId("ab" + std::string(1024 * 1024, '-') + "c"), std::nullopt);
}

TEST(DeviceLabel, NameWithShortIdSuffix) {
  // The suffix uses full-width parentheses. Without a usable short id (nullopt, or under four
  // letters) the bare name is returned, and an empty name still gets the suffix.
  EXPECT_EQ(deviceLabel("iPad", "x9y8-z7"), "iPad（ID X9Y8）");
  EXPECT_EQ(deviceLabel("iPad", std::nullopt), "iPad");
  EXPECT_EQ(deviceLabel("iPad", "a-b"), "iPad");
  EXPECT_EQ(deviceLabel("", "abcd"), "（ID ABCD）");
}

}  // namespace
