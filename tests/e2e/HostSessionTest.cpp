// ctest-lock: logind
// ctest-lock: notify
// The real host program driven by the project's QUIC client: authentication, take-over,
// upkeep and hostile input. Sessions here leave the shared X server alone (no curtain, nothing
// done after the session, no input that lands).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/Clock.h"
#include "base/Crypto.h"
#include "session/Invite.h"
#include "support/HostFixture.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

const std::string kWrong = "接続コードが違います";
const std::string kRevoked = "この iPhone のペアリングが解除されています。接続コードで、もう一度つないでください";
const std::string kBadInvite =
    "この登録用コードは使用済みか期限切れです。登録済みなら、一覧のこの PC を押してつないでください";
std::string lockText(int minutes) {
  return "接続コードの間違いが続いたため、しばらく受け付けません（約" + std::to_string(minutes) +
         "分後にもう一度試してください）";
}

class HostSessionTest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  }
  ClientSession attempt(const Json& hello, const std::string& address = "127.0.0.1") {
    std::string failure;
    auto s = helloSession(*host, hello, address, &failure);
    EXPECT_TRUE(s.ack.is_object()) << failure << "\n" << host->log();
    return s;
  }
  // The hello frame and `trailer` sent as one chunk (one stream write), or split in two writes at
  // the end of the hello.
  ClientSession attempt(const Json& hello, const Bytes& trailer, bool split) {
    ClientSession s;
    s.client = std::make_unique<QuicTestClient>();
    auto error = s.client->connect(host->clientOptions());
    EXPECT_FALSE(error) << *error;
    if (error) return s;
    Bytes chunk = Message::frame(MessageType::hello, hello.dump());
    if (split) {
      s.client->sendRaw(chunk);
      chunk.clear();
    }
    chunk.insert(chunk.end(), trailer.begin(), trailer.end());
    s.client->sendRaw(chunk);
    auto ack = s.client->waitFor(MessageType::helloAck, 20s);
    EXPECT_TRUE(ack) << "no helloAck: " << s.client->closeReason() << "\n" << host->log();
    if (ack) s.ack = Json::parse(ack->payload.begin(), ack->payload.end(), nullptr, false);
    return s;
  }
  // A ping with these bytes comes back as a pong with the same bytes.
  static bool pingAnswered(QuicTestClient& client, const Bytes& bytes, std::chrono::milliseconds timeout = 20s) {
    client.send(MessageType::ping, bytes);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto pong = client.waitFor(MessageType::pong, left);
      if (!pong) return false;
      if (pong->payload == bytes) return true;
    }
    return false;
  }
  // Ended by the host (its FIN or close), not by the idle time-out.
  static bool closedByHost(QuicTestClient& client) {
    return client.waitClosed(30s) && client.closeReason() != "idle time-out";
  }
  static Bytes stamp(uint64_t n) {
    ByteWriter w;
    w.u64(n);
    return w.take();
  }
  std::vector<std::string> historyKinds() {
    std::vector<std::string> kinds;
    Json h = host->history();
    if (h.is_array())
      for (auto& e : h) kinds.push_back(e.value("kind", ""));
    return kinds;
  }
  bool historyHas(size_t count) {
    return waitUntil([&] { return historyKinds().size() >= count; }, 10s, 20ms);
  }
};

TEST_F(HostSessionTest, RightCodeStartsASessionThatStreamsAndAnswersPings) {
  startHost();
  auto s = attempt(helloJson(HostProcess::code));
  ASSERT_TRUE(s.ok()) << s.ack.dump();
  EXPECT_FALSE(s.ack.value("hostName", "").empty());
  EXPECT_EQ(s.token().size(), 32u) << s.ack.dump();
  // Each arrives; their order is the host's business.
  std::set<MessageType> missing{MessageType::hostState, MessageType::displayInfo, MessageType::videoFormat,
                                MessageType::videoFrame};
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
    if (auto f = s.client->nextFrame(1s)) missing.erase(f->type);
  }
  for (auto type : missing) ADD_FAILURE() << name(type) << " did not arrive";
  EXPECT_TRUE(pingAnswered(*s.client, stamp(0x0102030405060708)));
  EXPECT_TRUE(pingAnswered(*s.client, Bytes{}));
  ASSERT_TRUE(historyHas(1));
  EXPECT_EQ(historyKinds().front(), "registered");
  EXPECT_TRUE(host->waitLog("接続しました: テスト端末"));
}

// Refusals that do not add up to a lockout, one host for the lot: each answer, its history
// kind, and the host closing the connection after the answer. A frame the parser cannot take
// right behind the refused hello does not cut the answer off.
TEST_F(HostSessionTest, RefusalsAnswerWithTheirTextAndClose) {
  startHost();
  const Bytes zeroLength{0, 0, 0, 0, 0x40};
  struct Case {
    const char* what;
    Json hello;
    std::string text, kind;
    Bytes trailer = {};
    bool split = false;
  } cases[] = {
      {"wrong code", helloJson("135790"), kWrong, "wrongCode"},
      {"empty code", helloJson(""), kWrong, "wrongCode"},
      {"stale token", helloJson("", "テスト端末", "dev-1", {{"token", std::string(32, 'a')}}), kRevoked, "revoked"},
      {"unknown registration code", helloJson("ABCD-EFGH-JKMN"), kBadInvite, "badInvite"},
      {"wrong code, a zero-length frame in the same chunk", helloJson("135790"), kWrong, "wrongCode", zeroLength},
      {"wrong code, a zero-length frame in the next write", helloJson("135790"), kWrong, "wrongCode", zeroLength,
       true},
  };
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = c.trailer.empty() ? attempt(c.hello) : attempt(c.hello, c.trailer, c.split);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.text);
    EXPECT_TRUE(closedByHost(*s.client)) << "still open after the refusal";
    ASSERT_TRUE(historyHas(++n));
    EXPECT_EQ(historyKinds().front(), c.kind);
  }
  // Nothing above locked code entry.
  EXPECT_TRUE(attempt(helloJson(HostProcess::code)).ok());
}

TEST_F(HostSessionTest, FiveWrongCodesLockOutCodesButNotAPairedToken) {
  startHost();
  auto first = attempt(helloJson(HostProcess::code, "一台目", "dev-1"));
  ASSERT_TRUE(first.ok());
  const std::string token = first.token();
  first.client->close();

  for (int i = 1; i <= 5; ++i) {
    auto s = attempt(helloJson("11111" + std::to_string(i)));
    EXPECT_EQ(s.error(), kWrong) << "attempt " << i;
  }
  // The fifth failure is recorded as the lock, then as the wrong code.
  ASSERT_TRUE(historyHas(7));
  auto kinds = historyKinds();
  EXPECT_EQ(kinds[0], "wrongCode");
  EXPECT_EQ(kinds[1], "locked");

  auto locked = attempt(helloJson(HostProcess::code));
  EXPECT_FALSE(locked.ok());
  EXPECT_EQ(locked.error(), lockText(1));
  EXPECT_TRUE(closedByHost(*locked.client));
  ASSERT_TRUE(historyHas(8));
  EXPECT_EQ(historyKinds().front(), "lockedOut");
  EXPECT_TRUE(host->waitLog("コードでの接続を止めています"));

  auto paired = attempt(helloJson("", "一台目", "dev-1", {{"token", token}}));
  EXPECT_TRUE(paired.ok()) << paired.ack.dump();
  ASSERT_TRUE(historyHas(9));
  EXPECT_EQ(historyKinds().front(), "connected");
}

TEST_F(HostSessionTest, StaleTokensAreRefusedWithoutCountingAsWrongCodes) {
  startHost();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt(helloJson("000000")).error(), kWrong);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(attempt(helloJson("", "古い端末", "dev-9", {{"token", "gone-" + std::to_string(i)}})).error(), kRevoked);
  // A fifth counted failure would have locked this out.
  EXPECT_TRUE(attempt(helloJson(HostProcess::code)).ok());
}

TEST_F(HostSessionTest, RegistrationCodeIsAcceptedOnce) {
  const std::string code = "7KQM-2XWP-9HTR";
  startHost({{"inviteHash", Invite::lookupHash(code)}, {"inviteExpires", Clock::system().now() + 600}});
  auto s = attempt(helloJson(code, "招待端末", "dev-7"));
  EXPECT_TRUE(s.ok()) << s.ack.dump();
  EXPECT_EQ(s.token().size(), 32u);
  s.client->close();
  auto again = attempt(helloJson(code, "招待端末", "dev-8"));
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kBadInvite);
}

TEST_F(HostSessionTest, AnotherDeviceTakesOverAndTheSameDeviceReplacesSilently) {
  startHost();
  auto a = attempt(helloJson(HostProcess::code, "最初の端末", "dev-A"));
  ASSERT_TRUE(a.ok());
  auto b = attempt(helloJson(HostProcess::code, "二台目の端末", "dev-B"));
  ASSERT_TRUE(b.ok());
  auto taken = a.client->waitFor(MessageType::takenOver, 20s);
  ASSERT_TRUE(taken) << a.client->closeReason();
  EXPECT_EQ(toString(taken->payload), "二台目の端末");
  EXPECT_TRUE(closedByHost(*a.client));

  auto c = attempt(helloJson("", "二台目の端末", "dev-B", {{"token", b.token()}}));
  ASSERT_TRUE(c.ok()) << c.ack.dump();
  EXPECT_TRUE(closedByHost(*b.client));
  while (auto f = b.client->nextFrame(0ms)) EXPECT_NE(f->type, MessageType::takenOver);
  EXPECT_TRUE(pingAnswered(*c.client, stamp(3)));
}

TEST_F(HostSessionTest, LoopbackOverIPv4AndIPv6) {
  startHost();
  for (std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    auto s = attempt(helloJson(HostProcess::code, "端末 " + address, "dev-" + address), address);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(pingAnswered(*s.client, stamp(7)));
    s.client->close();
  }
}

// A frame the parser cannot take ends the connection it came on: before authentication and
// during a session.
TEST_F(HostSessionTest, MalformedFramesCloseTheConnection) {
  startHost();
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {// The parser judges a length once a type byte follows it.
               {"length zero", {0, 0, 0, 0, 0x40}},
               {"unknown type 0x23", {0, 0, 0, 1, 0x23}},
               {"length over the limit", {0x01, 0x00, 0x00, 0x01, 0x40}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = attempt(helloJson(HostProcess::code, "端末", "dev-1"));
    ASSERT_TRUE(s.ok());
    s.client->sendRaw(c.bytes);
    EXPECT_TRUE(closedByHost(*s.client));
    QuicTestClient early;
    ASSERT_FALSE(early.connect(host->clientOptions()));
    early.sendRaw(c.bytes);
    EXPECT_TRUE(closedByHost(early));
  }
  EXPECT_TRUE(host->waitLog("通信の形式が不正です"));
}

TEST_F(HostSessionTest, ANonHelloBeforeAuthenticationClosesOnlyThatConnection) {
  startHost();
  auto s = attempt(helloJson(HostProcess::code));
  ASSERT_TRUE(s.ok());
  QuicTestClient stranger;
  ASSERT_FALSE(stranger.connect(host->clientOptions()));
  stranger.send(MessageType::ping, stamp(1));
  EXPECT_TRUE(closedByHost(stranger));
  EXPECT_FALSE(stranger.waitFor(MessageType::pong, 0ms));
  EXPECT_TRUE(pingAnswered(*s.client, stamp(2)));
}

TEST_F(HostSessionTest, BinaryMessagesOneByteShortAreIgnored) {
  startHost();
  auto s = attempt(helloJson(HostProcess::code));
  ASSERT_TRUE(s.ok());
  struct Case {
    MessageType type;
    size_t size;  // one less than the message needs
  } cases[] = {{MessageType::pointerMove, 7}, {MessageType::pointerButton, 9}, {MessageType::scroll, 7},
               {MessageType::key, 6},         {MessageType::setAfterDisconnect, 0}};
  for (auto& c : cases) s.client->send(c.type, Bytes(c.size, 0));
  EXPECT_TRUE(pingAnswered(*s.client, stamp(9)));
  EXPECT_FALSE(s.client->connectionClosed());
}

TEST_F(HostSessionTest, FramesAfterByeInTheSameChunkAreNotHandled) {
  startHost();
  auto s = attempt(helloJson(HostProcess::code));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(pingAnswered(*s.client, stamp(1)));
  Bytes chunk = Message::frame(MessageType::bye, Bytes{});
  Bytes ping = Message::frame(MessageType::ping, stamp(2));
  chunk.insert(chunk.end(), ping.begin(), ping.end());
  s.client->sendRaw(chunk);
  EXPECT_TRUE(closedByHost(*s.client));
  while (auto f = s.client->nextFrame(0ms)) EXPECT_NE(f->type, MessageType::pong);
  EXPECT_TRUE(host->waitLog("切断しました"));
}

// Slow: the host waits more than ten seconds of silence.
TEST_F(HostSessionTest, WatchdogEndsASilentSession) {
  startHost();
  auto s = attempt(helloJson(HostProcess::code));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.client->waitFor(MessageType::videoFormat, 20s));
  auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.client->waitClosed(60s));
  EXPECT_NE(s.client->closeReason(), "idle time-out");
  EXPECT_GE(std::chrono::steady_clock::now() - since, 5s);
  EXPECT_TRUE(host->waitLog("iPhone から10秒応答がないため、接続を閉じます"));
  EXPECT_TRUE(host->waitLog("切断しました: iPhone から応答がありません"));
}

// Hellos that do not decode are closed without an answer; odd but well-typed values are served.
TEST_F(HostSessionTest, HostileHellos) {
  startHost();
  struct Case {
    const char* what;
    std::string payload;
    bool answered;
  } cases[] = {
      {"not JSON", "{\"version\":", false},
      {"an array", "[1,2,3]", false},
      {"code as a number", helloJson(HostProcess::code, "端末", "dev-1", {{"code", 246810}}).dump(), false},
      {"quality as text", helloJson(HostProcess::code, "端末", "dev-1", {{"quality", "high"}}).dump(), false},
      {"curtain as a number", helloJson(HostProcess::code, "端末", "dev-1", {{"curtain", 1}}).dump(), false},
      {"integer beyond 64 bits",
       R"({"version":1,"code":"246810","deviceName":"x","quality":18446744073709551616,"screenLong":1,"screenShort":1})",
       false},
      {"integers at the 64-bit limits",
       helloJson(HostProcess::code, "端末", "dev-1",
                 {{"quality", INT64_MAX},
                  {"screenLong", INT64_MAX},
                  {"screenShort", INT64_MIN},
                  {"graceSeconds", INT64_MIN},
                  {"afterDisconnect", INT64_MAX},
                  {"version", INT64_MIN}})
           .dump(),
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuicTestClient client;
    ASSERT_FALSE(client.connect(host->clientOptions()));
    client.send(MessageType::hello, c.payload);
    if (c.answered) {
      auto ack = client.waitFor(MessageType::helloAck, 20s);
      ASSERT_TRUE(ack);
      EXPECT_EQ(Json::parse(toString(ack->payload))["ok"], true);
      EXPECT_TRUE(pingAnswered(client, stamp(5)));
    } else {
      EXPECT_TRUE(closedByHost(client));
      EXPECT_FALSE(client.waitFor(MessageType::helloAck, 0ms));
    }
  }
  EXPECT_TRUE(host->running());
}

TEST_F(HostSessionTest, AHugeDeviceNameIsCutBeforeItIsKept) {
  startHost();
  // The largest hello a connection may send before it is authenticated: 64 KiB.
  const size_t largest = 64 * 1024;
  Json hello = helloJson(HostProcess::code, "", "dev-1");
  const size_t room = largest - 1 - hello.dump().size();
  std::string name(room, 'n');
  hello["deviceName"] = name;
  ASSERT_EQ(hello.dump().size() + 1, largest);
  auto s = attempt(hello);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(historyHas(1));
  std::string device = host->history()[0].value("device", "");
  EXPECT_EQ(device.rfind(std::string(256, 'n'), 0), 0u);
  EXPECT_EQ(device.find(std::string(257, 'n')), std::string::npos);
  EXPECT_LT(device.size(), 400u);
  ASSERT_TRUE(host->waitLog("接続しました: "));
  EXPECT_EQ(host->log().find(std::string(257, 'n')), std::string::npos);
  EXPECT_LT(host->log().size(), 64u * 1024);
  ASSERT_EQ(host->stop(), 0);
  // The pairing keeps the cut name too.
  Json settings = Json::parse(readFile(host->home() / "config" / "Lumenhaven" / "settings.json"));
  EXPECT_EQ(settings.dump().find(std::string(257, 'n')), std::string::npos);
  EXPECT_NE(settings.dump().find(std::string(256, 'n')), std::string::npos);
}

// A 5 MiB ping's pong is on its way when a clipboard request comes: the session stays and both
// answers arrive, then the next ping.
TEST_F(HostSessionTest, ALargePingThenAClipboardRequestKeepTheSession) {
  startHost();
  auto s = attempt(helloJson(HostProcess::code));
  ASSERT_TRUE(s.ok()) << s.ack.dump();
  Bytes big(5 * 1024 * 1024, 0x5A);
  big[0] = 1;
  s.client->send(MessageType::ping, big);
  s.client->send(MessageType::clipboardRequest, Bytes{});
  auto pong = s.client->waitFor(MessageType::pong, 30s);
  ASSERT_TRUE(pong) << s.client->closeReason() << "\n" << host->log();
  EXPECT_EQ(pong->payload, big);
  EXPECT_TRUE(pingAnswered(*s.client, stamp(7)));
  EXPECT_FALSE(s.client->connectionClosed()) << s.client->closeReason();
  EXPECT_EQ(host->log().find("たまったため"), std::string::npos) << host->log();
}

// A thousand command-key presses (on a code with no key, so nothing lands on the shared X server)
// and the ping behind them: answered, the session kept. The time it took is in the test's output.
TEST_F(HostSessionTest, CommandKeyPressesDoNotHoldUpThePingBehindThem) {
  startHost();
  auto s = attempt(helloJson(HostProcess::code));
  ASSERT_TRUE(s.ok()) << s.ack.dump();
  ASSERT_TRUE(pingAnswered(*s.client, stamp(1)));
  ByteWriter keys;
  for (int i = 0; i < 1000; ++i) {
    for (bool down : {true, false}) {
      // Key code 0x7F has no key; the command flag (8) is what matters here.
      Bytes key{0x00, 0x7F, uint8_t(down), 0, 0, 0, 8};
      Bytes f = Message::frame(MessageType::key, key);
      keys.bytes(f);
    }
  }
  auto started = std::chrono::steady_clock::now();
  s.client->sendRaw(keys.take());
  EXPECT_TRUE(pingAnswered(*s.client, stamp(2)));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  RecordProperty("pingAfterPressesMs", int(took.count()));
  std::printf("1,000 command-key presses, then a ping: answered after %lld ms\n", (long long)took.count());
  EXPECT_FALSE(s.client->connectionClosed()) << s.client->closeReason();
}

// Refused hellos by the hundred add a handful of log lines, not one or two each.
TEST_F(HostSessionTest, RefusedHellosWriteABoundedLog) {
  startHost();
  auto strangerLines = [&] {
    std::string log = host->log();
    size_t n = 0;
    for (const char* text : {"接続が届きました", "コードでの接続を止めています", "届いた接続が途中で失敗しました"})
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  constexpr int kAttempts = 120, kThreads = 4;
  std::atomic<int> answered{0};
  std::vector<std::thread> floods;
  for (int t = 0; t < kThreads; ++t) {
    floods.emplace_back([&, t] {
      for (int i = t; i < kAttempts; i += kThreads) {
        QuicTestClient c;
        if (c.connect(host->clientOptions(), 20s)) continue;
        c.send(MessageType::hello, helloJson("13579" + std::to_string(i % 10), "よそ者", "dev-S").dump());
        if (c.waitFor(MessageType::helloAck, 20s)) ++answered;
      }
    });
  }
  for (auto& t : floods) t.join();
  EXPECT_GT(answered, kAttempts * 9 / 10);
  EXPECT_TRUE(historyHas(kAttempts * 9 / 10));
  EXPECT_GE(strangerLines(), 1u);
  EXPECT_LE(strangerLines(), 10u) << host->log();
}

// A run of failed attempts from several clients at once: a paired session beside them keeps
// its pings answered, the host stays up, the history stays at its limit.
TEST_F(HostSessionTest, ManyFailedAttemptsLeaveThePairedSessionResponsive) {
  // A history already close to its 2,000 entries.
  Json entries = Json::array();
  double now = Clock::system().now() - referenceDateOffset;
  for (int i = 0; i < 1990; ++i) {
    auto id = Crypto::randomBytes(16);
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", id[0],
                  id[1], id[2], id[3], id[4], id[5], (id[6] & 0x0F) | 0x40, id[7], (id[8] & 0x3F) | 0x80, id[9],
                  id[10], id[11], id[12], id[13], id[14], id[15]);
    entries.push_back({{"id", uuid}, {"date", now - 60 - i}, {"kind", "connected"}, {"device", "過去"}, {"route", "LAN"}});
  }
  HostProcess* h = nullptr;
  {
    host = std::make_unique<HostProcess>();
    h = host.get();
    std::filesystem::create_directories(h->dataDir());
    writeFile(h->dataDir() / "history.json", entries.dump());
    auto error = h->start();
    ASSERT_FALSE(error) << *error;
  }
  ASSERT_EQ(h->history().size(), 1990u) << "the seeded history did not load";

  auto paired = attempt(helloJson(HostProcess::code, "登録済み", "dev-P"));
  ASSERT_TRUE(paired.ok());

  auto notices = [] {
    std::string calls = run("gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications "
                            "-m org.freedesktop.DBus.Mock.GetMethodCalls Notify 2>/dev/null")
                            .value_or("");
    size_t n = 0;
    for (size_t at = calls.find("'Lumenhaven: "); at != std::string::npos; at = calls.find("'Lumenhaven: ", at + 1)) ++n;
    return n;
  };
  run("gdbus call --session -d org.freedesktop.Notifications -o /org/freedesktop/Notifications "
      "-m org.freedesktop.DBus.Mock.ClearCalls >/dev/null 2>&1");

  constexpr int kAttempts = 300, kThreads = 4;
  std::atomic<int> done{0}, answered{0};
  std::vector<std::thread> floods;
  for (int t = 0; t < kThreads; ++t) {
    floods.emplace_back([&, t] {
      for (int i = t; i < kAttempts; i += kThreads) {
        QuicTestClient c;
        if (!c.connect(h->clientOptions(), 20s)) {
          c.send(MessageType::hello, helloJson("99999" + std::to_string(i % 10), "攻撃", "dev-X").dump());
          if (c.waitFor(MessageType::helloAck, 20s)) ++answered;
        }
        ++done;
      }
    });
  }
  int pings = 0, lost = 0;
  while (done < kAttempts) {
    if (!pingAnswered(*paired.client, stamp(++pings), 20s)) ++lost;
  }
  for (auto& t : floods) t.join();
  EXPECT_EQ(lost, 0) << "of " << pings << " pings";
  EXPECT_GT(answered, kAttempts * 9 / 10);
  EXPECT_TRUE(pingAnswered(*paired.client, stamp(0xffff)));
  EXPECT_FALSE(paired.client->connectionClosed());
  // Let the last records land, then check the limit.
  EXPECT_TRUE(waitUntil([&] {
    auto history = h->history();
    return history.is_array() && history.size() == 2000 && history[0].value("kind", "") != "connected";
  }, 20s, 50ms)) << h->history().size();
  // One warning per kind and device label, not one per attempt.
  EXPECT_GE(notices(), 1u);
  EXPECT_LE(notices(), 3u);
  EXPECT_TRUE(h->running());
}

}  // namespace
