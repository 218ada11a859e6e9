/*
 * Drives the host server's hello handshake through ServerFixture's fake connections. Each attempt
 * opens a connection from a new port, delivers a hello frame via onQueue, settles, and reads the
 * helloAck JSON. The tests cover code acceptance, CodeGuard lockouts and their minute texts,
 * reconnection by token during a lockout, each refusal kind and whether it counts as a wrong code,
 * one-time registration codes, and cutting or refusing long peer text. They check results through
 * the fixture's records, events, log, guard and the pairings store.
 */
#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Unicode.h"
#include "session/Invite.h"
#include "session/Pairings.h"
#include "support/ServerFixture.h"

using namespace LH;
using namespace LHTest;

namespace {

class AuthenticationTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Each test starts with the server already running.
    start();
  }

  struct Answer {
    bool ok = false;
    std::string error;
    Json json;
    std::shared_ptr<FakeConnection> connection;
  };
  // Ports run 40001, 40002 and so on, so every attempt is a distinct peer. If no helloAck object
  // arrives, ok stays false and error stays empty.
  Answer attempt(const std::string& code, const Json& extra = Json::object(), const std::string& name = "iPad",
                 std::optional<std::string> deviceId = "dev-1") {
    auto c = connect({"192.168.1.40", uint16_t(40000 + ++port)});
    onQueue([&] { c->deliver(helloFrame(name, deviceId, code, extra)); });
    // settle() lets the server finish with the frame before its replies are read.
    settle();
    Answer a;
    a.connection = c;
    // If several helloAck frames arrive, the last one wins.
    for (auto& f : c->frames)
      if (f.type == MessageType::helloAck) a.json = Json::parse(f.payload.begin(), f.payload.end());
    if (a.json.is_object()) {
      a.ok = a.json.value("ok", false);
      a.error = a.json.value("error", "");
    }
    return a;
  }
  std::string wrongText() { return "接続コードが違います"; }
  std::string lockText(int minutes) {
    return "接続コードの間違いが続いたため、しばらく受け付けません（約" + std::to_string(minutes) +
           "分後にもう一度試してください）";
  }
  // Stores the code's lookup hash, with an expiry 600 s after the current time, in Settings, where
  // the server looks for a pending registration code.
  void pendingInvite(const std::string& code) {
    Settings::shared().set("inviteHash", Invite::lookupHash(code));
    Settings::shared().set("inviteExpires", Clock::system().now() + 600);
  }
  int port = 0;
};

TEST_F(AuthenticationTest, RightCodeRegistersAndAnswersWithAGrant) {
  // Here "123456" is the connection code the fixture's server accepts. The extras set the session
  // choices checked at the end: afterDisconnect 2 reads back as keep, graceSeconds as 40, and
  // curtain false as a single prepare(false).
  auto a = attempt("123456", {{"curtain", false}, {"afterDisconnect", 2}, {"graceSeconds", 40}});
  ASSERT_TRUE(a.ok) << a.json.dump();
  EXPECT_EQ(a.json["hostName"], "テスト機");
  ASSERT_TRUE(a.json.contains("grant"));
  std::string token = a.json["grant"]["token"];
  // 32 characters is the length of a 24-byte base64url token.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(Pairings::isPaired(token));
  EXPECT_EQ(grants, 1);
  // helloAck first, then hostState.
  ASSERT_GE(a.connection->frames.size(), 2u);
  EXPECT_EQ(a.connection->frames[0].type, MessageType::helloAck);
  EXPECT_EQ(a.connection->frames[1].type, MessageType::hostState);
  auto connected = eventsOf(HostServer::Event::Kind::connected);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].text, std::optional<std::string>("iPad"));
  EXPECT_EQ(recordsSoFar(), std::vector<std::string>{"registered iPad（ID DEV1）"});
  EXPECT_EQ(server->afterDisconnectChoice(), AfterDisconnect::keep);
  EXPECT_EQ(server->graceSeconds(), 40.0);
  EXPECT_TRUE(waitUntil([&] { return !streamer->startsCopy().empty(); }));
  EXPECT_EQ(display->prepared, std::vector<bool>{false});
}

// Each of the first four wrong codes gets the wrong-code text, a cancelled connection and an
// answer with no grant.
TEST_F(AuthenticationTest, WrongCodesLockOutAfterTheFifth) {
  for (int i = 0; i < 4; ++i) {
    auto a = attempt("000000");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, wrongText());
    EXPECT_TRUE(a.connection->cancelled());
    EXPECT_EQ(a.json.size(), 3u) << "ok, error and hostName only";
  }
  auto fifth = attempt("000000");
  EXPECT_EQ(fifth.error, wrongText());
  auto recs = recordsSoFar();
  // Four wrongCode records, then the fifth attempt writes locked before its own wrongCode, which
  // makes six.
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[4], "locked iPad（ID DEV1）");
  EXPECT_EQ(recs[5], "wrongCode iPad（ID DEV1）");
  EXPECT_NE(log().find("接続コードの間違いが5回続きました。60秒間、コードでの接続を止めます"), std::string::npos);

  auto during = attempt("123456");
  EXPECT_FALSE(during.ok);
  EXPECT_EQ(during.error, lockText(1));
  EXPECT_EQ(recordsSoFar().back(), "lockedOut iPad（ID DEV1）");
  EXPECT_NE(log().find("コードでの接続を止めています（残り60秒）"), std::string::npos);
  // During a lockout the code is not checked, so even the right one leaves the count at 5.
  EXPECT_EQ(server->guard().failures(), 5) << "codes are not looked at during a lockout";

  // At 15 s in, 45 s remain and the text still says about 1 minute. At 60 s the lock has run out,
  // and the sixth failure locks at once for 120 s.
  clock.advance(15);
  EXPECT_EQ(attempt("123456").error, lockText(1)) << "45 s left is about 1 minute";
  clock.advance(45);
  auto sixth = attempt("000000");
  EXPECT_EQ(sixth.error, wrongText());
  EXPECT_EQ(server->guard().remainingLockSeconds(), 120);
}

TEST_F(AuthenticationTest, LongLockoutsAreShownInMinutes) {
  // Each step of 4000 s outlasts the longest lock of 3600 s, so every failure is recorded while
  // unlocked. The 12th brings the lock to the 3600 s cap, and 1 s later 3599 s remain, shown as 59
  // minutes.
  for (int i = 0; i < 11; ++i) {
    onQueue([&] { server->guard().recordFailure(); });
    clock.advance(4000);
  }
  onQueue([&] { server->guard().recordFailure(); });  // the 12th: 3600 s
  clock.advance(1);
  EXPECT_EQ(attempt("123456").error, lockText(59));
}

TEST_F(AuthenticationTest, PairedTokenIsAcceptedDuringALockout) {
  auto first = attempt("123456");
  std::string token = first.json["grant"]["token"];
  for (int i = 0; i < 5; ++i) attempt("999999");
  ASSERT_TRUE(server->guard().remainingLockSeconds());
  // A token from an earlier grant skips the code check, and with it the lockout.
  auto again = attempt("", {{"token", token}});
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.json["grant"]["token"], token);
  EXPECT_EQ(recordsSoFar().back(), "connected iPad（ID DEV1）");
}

TEST_F(AuthenticationTest, CorrectCodeResetsTheCount) {
  for (int i = 0; i < 3; ++i) attempt("000000");
  // The right code clears the three failures, so the two that follow leave a count of 2 and no
  // lock.
  EXPECT_TRUE(attempt("123456").ok);
  attempt("000000");
  attempt("000000");
  EXPECT_FALSE(server->guard().remainingLockSeconds());
  EXPECT_EQ(server->guard().failures(), 2);
}

TEST_F(AuthenticationTest, RefusalsByCase) {
  struct Case {
    std::string code;
    Json extra;
    std::string kind;
    std::string text;
    // The failure count expected after the case, 0 or 1.
    int64_t failures;  // counted as a wrong code?
  } cases[] = {
      {"", {{"token", "stale-token"}}, "revoked",
       "この iPhone のペアリングが解除されています。接続コードで、もう一度つないでください", 0},
      {"111111", {{"token", "stale-token"}}, "wrongCode", "接続コードが違います", 1},
      {"", Json::object(), "wrongCode", "接続コードが違います", 0},
      {"12345", Json::object(), "wrongCode", "接続コードが違います", 1},
      {"ABCD-EFGH-JKMN", Json::object(), "badInvite",
       "この登録用コードは使用済みか期限切れです。登録済みなら、一覧のこの PC を押してつないでください", 1},
  };
  for (const auto& c : cases) {
    // Each case starts from a zero count, so earlier cases cannot lock later ones out.
    server->guard().reset();
    auto a = attempt(c.code, c.extra);
    EXPECT_FALSE(a.ok) << c.code;
    EXPECT_EQ(a.error, c.text) << c.code;
    EXPECT_EQ(recordsSoFar().back(), c.kind + " iPad（ID DEV1）") << c.code;
    EXPECT_EQ(server->guard().failures(), c.failures) << c.code;
    // No refused connection is left pending on the server.
    EXPECT_EQ(server->pendingCount(), 0u);
  }
}

TEST_F(AuthenticationTest, RegistrationCodeWorksOnce) {
  pendingInvite("ABCD-EFGH-JKMN");
  // Lower case and spaces are accepted for a code stored as upper case with hyphens. The second
  // attempt, by another device, finds it already used.
  auto a = attempt("abcd efgh jkmn");
  EXPECT_TRUE(a.ok) << a.json.dump();
  EXPECT_EQ(recordsSoFar().back(), "registered iPad（ID DEV1）");
  auto b = attempt("ABCDEFGHJKMN", Json::object(), "iPhone", "dev-2");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(recordsSoFar().back(), "badInvite iPhone（ID DEV2）");
}

TEST_F(AuthenticationTest, UndecodableHelloClosesSilently) {
  auto c = connect();
  // A hello with only a code, not built by helloFrame, cannot be decoded. The connection gets no
  // frames, is cancelled, and leaves no record.
  onQueue([&] { c->deliver(Message::frame(MessageType::hello, std::string(R"({"code":"123456"})"))); });
  settle();
  EXPECT_TRUE(c->frames.empty());
  EXPECT_TRUE(c->cancelled());
  EXPECT_TRUE(recordsSoFar().empty());
}

TEST_F(AuthenticationTest, LongDeviceNamesAreCut) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "端";
  auto a = attempt("123456", Json::object(), name);
  ASSERT_TRUE(a.ok);
  auto devices = Pairings::devices();
  ASSERT_EQ(devices.size(), 1u);
  // 300 kanji are cut to 256 in both the stored device and the connected event.
  EXPECT_EQ(Unicode::graphemeCount(devices[0].name), 256u);
  EXPECT_EQ(Unicode::graphemeCount(*eventsOf(HostServer::Event::Kind::connected)[0].text), 256u);
}

// A name is cut to 256 characters and 1,024 bytes, between characters, before the pairing, the
// event or the history gets it; a device id over 256 bytes makes the hello undecodable.
TEST_F(AuthenticationTest, PeerTextIsCutOrRefusedBeforeAnythingKeepsIt) {
  auto repeat = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* what;
    std::string name;
    std::string kept;
  } cases[] = {
      {"one letter with 30,000 combining marks", "a" + repeat("\u0301", 30000), "a" + repeat("\u0301", 511)},
      {"300 kanji", repeat("端", 300), repeat("端", 256)},
      {"families of four", repeat("👨‍👩‍👧‍👦", 100), repeat("👨‍👩‍👧‍👦", 1024 / 25)},
      {"short", "iPad", "iPad"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device id per case registers a separate device each time, so the stored name can be
    // found among all devices.
    const std::string id = "dev-" + std::to_string(++n);
    auto a = attempt("123456", Json::object(), c.name, id);
    ASSERT_TRUE(a.ok);
    // (Compared as booleans: a failure would print 60 KB.)
    EXPECT_TRUE(*eventsOf(HostServer::Event::Kind::connected).back().text == c.kept);
    EXPECT_TRUE(recordsSoFar().back() == "registered " + deviceLabel(c.kept, id));
    bool stored = false;
    for (auto& d : Pairings::devices()) stored |= d.name == c.kept;
    EXPECT_TRUE(stored);
  }

  struct IdCase {
    size_t bytes;
    bool served;
  } ids[] = {{maxDeviceIdBytes, true}, {maxDeviceIdBytes + 1, false}, {16 * 1024, false}};
  for (auto& c : ids) {
    SCOPED_TRACE(c.bytes);
    size_t records = recordsSoFar().size();
    auto a = attempt("123456", Json::object(), "iPad", std::string(c.bytes, 'z'));
    EXPECT_EQ(a.ok, c.served);
    EXPECT_EQ(a.connection->frames.empty(), !c.served);
    EXPECT_EQ(recordsSoFar().size(), records + (c.served ? 1 : 0));
  }
}

// "12 characters" of a registration code is one rule for the server and for Invite: user-perceived
// characters of the normalised code.
TEST_F(AuthenticationTest, TwelveCharactersOfARegistrationCodeAreOneRule) {
  std::string jamo, decomposed;
  // Each syllable is two code points but one perceived character. Likewise each E with a combining
  // acute counts as one letter.
  for (int i = 0; i < 12; ++i) jamo += "\u1100\u1161";        // 12 syllables of two letters each
  for (int i = 0; i < 12; ++i) decomposed += "E\u0301";       // the marks are dropped: 12 letters
  struct Case {
    std::string code;
    bool inviteShaped;
  } cases[] = {{jamo, true}, {decomposed, true}, {"ABCD-EFGH-JK2", false}, {std::string(24, 'A'), false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Invite::isValidCode(c.code), c.inviteShaped);
    // Resetting keeps the counted wrong codes from reaching a lockout, which would change the
    // record kind.
    server->guard().reset();
    attempt(c.code);
    EXPECT_EQ(recordsSoFar().back(), std::string(c.inviteShaped ? "badInvite" : "wrongCode") + " iPad（ID DEV1）");
  }
}

TEST_F(AuthenticationTest, RevokingTheSessionsDeviceEndsIt) {
  auto a = attempt("123456");
  ASSERT_TRUE(a.ok);
  std::string token = a.json["grant"]["token"];
  // revoked() takes token hashes, so a hash that matches nothing leaves the session in place,
  // while sha256Hex of the session's token ends it.
  server->revoked({"someone-else"});
  settle();
  EXPECT_EQ(server->sessionConnection(), a.connection);
  server->revoked({sha256Hex(token)});
  settle();
  EXPECT_EQ(server->sessionConnection(), nullptr);
  EXPECT_TRUE(a.connection->cancelled());
}

}  // namespace
