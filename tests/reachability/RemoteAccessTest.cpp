/*
 * Drives the RemoteAccess controller on virtual time through fake ports. Every rendezvous post is
 * recorded with its time and answered from a per-action script, and the STUN, router, punch,
 * relay, network and credential ports are scripted fakes as well. A test builds a controller with
 * `make`, starts it on port 47800 and advances the manual main thread. It then compares the timed
 * actions, routes, status, errors and log text. Table tests restart, release and run the clock 100
 * s past each case, so one case's pending timers run out before the next one begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "base/Log.h"
#include "base/Settings.h"
#include "fakes/FakeNetworkWatch.h"
#include "fakes/ManualMainThread.h"
#include "reachability/RemoteAccess.h"
#include "session/Invite.h"
#include "session/Pairings.h"
#include "support/TestSupport.h"

using namespace LH;
using Failure = Rendezvous::Failure;

namespace {

LHTest::TempHome gHome;

// Flushes first, so that lines written just before are already in the file when it is read.
std::string logText() {
  Log::flush();
  std::ifstream in(Log::file());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A relay with a scripted allocation.
class FakeRelay : public RelayPort {
 public:
  // Returned by `relayCandidate`, meaning the allocation the relay currently holds.
  std::optional<Candidate> candidate;
  bool renewal = false;
  // Handed to `start`'s completion immediately, inside the call itself.
  std::optional<Candidate> allocation;  // what start yields
  // One entry per `permit` call, holding the addresses asked for in call order.
  std::vector<std::vector<std::string>> permits;
  int starts = 0;
  bool permitsNeverEnd = false;  // as under a client that went before its completion ran
  std::optional<Candidate> relayCandidate() override { return candidate; }
  bool needsRenewal() override { return renewal; }
  void start(const TurnCredentials&, std::function<bool()>, std::function<void(std::optional<Candidate>)> done) override {
    ++starts;
    done(allocation);
  }
  void permit(const std::vector<std::string>& ips, std::function<void()> done) override {
    permits.push_back(ips);
    // When `permitsNeverEnd` is set, the completion is dropped, so the caller must stop waiting on
    // its own.
    if (!permitsNeverEnd) done();
  }
};

struct Sent {
  double at;
  Json body;
  std::string action() const { return body.value("action", ""); }
};

// A scripted rendezvous post on virtual time: per action, replies in order, each after a delay.
// Without a script "poll" is answered after 20 s with no requests and everything else at once.
struct Scripted {
  // Seconds of virtual time before the reply is delivered.
  double delay = 0;
  // By default, an immediate success.
  RemoteAccess::Reply reply = Json{{"ok", true}};
};

class RemoteAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::shared().update([](Json& root) {
      root = Json::object();
      // A non-empty URL is enough to leave the controller configured, since every post goes to the
      // fake `post` port instead.
      root["rendezvousURL"] = "https://127.0.0.1:1/lh/";
      return true;
    });
    // Each test starts from an empty log, so `logText` shows only that test's lines.
    std::filesystem::remove(Log::file());
  }

  std::shared_ptr<RemoteAccess> make(bool withRelay = false) {
    RemoteAccess::Ports p;
    p.main = &main;
    p.clock = &main;
    // The reply is chosen from the action's script queue, falling back to a 20 s empty poll or an
    // immediate ok. It is delivered through `main.after`, so it arrives only when the test
    // advances the clock past the delay.
    p.post = [this](const std::string&, const Json& body, std::function<void(RemoteAccess::Reply)> done) {
      sent.push_back({t(), body});
      std::string action = body.value("action", "");
      Scripted s;
      if (action == "poll") s = Scripted{20, Json{{"ok", true}, {"requests", Json::array()}}};
      if (!script[action].empty()) {
        s = script[action].front();
        script[action].pop_front();
      }
      main.after(seconds(s.delay), [done, r = s.reply] { done(r); });
      return std::make_shared<Rendezvous::Call>();
    };
    // The scripted local candidates come back carrying whatever port the controller asks about.
    p.localCandidates = [this](uint16_t port) {
      auto c = local;
      for (auto& x : c) x.port = port;
      return c;
    };
    p.stun = [this](uint16_t, double, std::function<void(std::optional<StunMapping>)> done) {
      stunAsked.push_back(t());
      // Queued answers are used first, then `stunDefault` for every further query.
      std::optional<StunMapping> m = stunAnswers.empty() ? stunDefault : stunAnswers.front();
      if (!stunAnswers.empty()) stunAnswers.pop_front();
      // Posted instead of called directly, so the completion never runs inside the controller's
      // own call.
      main.post([done, m] { done(m); });
    };
    // The scripted router mapping is given the port requested; a null `router` means no mapping.
    p.openPort = [this](uint16_t port, std::string, std::function<void(std::optional<UPnP::Mapping>)> done) {
      auto m = router;
      if (m) m->port = port;
      main.post([done, m] { done(m); });
    };
    p.forgetControl = [this] { ++forgotten; };
    // Neither port sends anything. `punchLater` records the time the punch is due (now + delay),
    // so the tests can read the intended timing directly.
    p.punch = [this](uint16_t, std::vector<Candidate> targets, int64_t) { punches.push_back({t(), targets}); };
    p.punchLater = [this](double delay, uint16_t, std::vector<Candidate> targets, int64_t) {
      punches.push_back({t() + delay, targets});
    };
    // Without `withRelay`, `makeRelay` stays empty.
    if (withRelay) p.makeRelay = [this](uint16_t) { return relay; };
    p.network = network;
    p.hostName = [] { return std::string("居間のPC"); };
    p.credentials = [this](std::function<void(std::string, std::string)> done) {
      ++credentialReads;
      // `credentialReads` counts calls, so a test can show that nothing was read before the first
      // post.
      main.post([done] { done(Pairings::storedRandom("hostId"), Pairings::storedRandom("hostSecret")); });
    };
    return RemoteAccess::make(std::move(p));
  }

  // Virtual seconds since the case began, rounded so sums of delays compare exactly.
  double t() const { return std::round((main.uptime() - base) * 1e6) / 1e6; }
  // Reduces the record to (time, action) pairs for whole-sequence comparison.
  std::vector<std::pair<double, std::string>> actions() const {
    std::vector<std::pair<double, std::string>> out;
    for (auto& s : sent) out.push_back({s.at, s.action()});
    return out;
  }
  // A poll reply carrying the given requests, with the "ok" flag added.
  static Json requestsReply(std::vector<Rendezvous::Request> requests) {
    Json r = Rendezvous::PollReply{std::move(requests)}.toJson();
    r["ok"] = true;
    return r;
  }

  LHTest::ManualMainThread main;
  // Subtracted in `t`, so recorded times count from the start of the case.
  double base = 1000.0;
  std::map<std::string, std::deque<Scripted>> script;
  std::vector<Sent> sent;
  std::vector<Candidate> local{{"lan", "192.168.1.20", 0}};
  std::optional<StunMapping> stunDefault = StunMapping{"203.0.113.7", 47800};
  std::deque<std::optional<StunMapping>> stunAnswers;
  std::vector<double> stunAsked;
  std::optional<UPnP::Mapping> router;
  int forgotten = 0;
  std::vector<std::pair<double, std::vector<Candidate>>> punches;
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::shared_ptr<LHTest::FakeNetworkWatch> network = std::make_shared<LHTest::FakeNetworkWatch>();
  int credentialReads = 0;
};

Failure err(const char* code) { return Failure::rendezvous(code); }

// Traces: a registration failing at 0.5 s retries 15 s later at 15.5. A poll failing at 2 s leads
// to a new registration at 12. A poll answered empty at 0.2 s is next sent at 1, but one answered
// at 2.5 s, after taking longer than a second, is sent again at once. Empty polls of 20 s never
// trigger a re-registration before 300 s. A third STUN answer of 51000 instead of 47800 at the 40
// s pass triggers an immediate registration.
TEST_F(RemoteAccessTest, LoopPacesItsRequestsAsTheRulesSay) {
  using Actions = std::vector<std::pair<double, std::string>>;
  struct Case {
    const char* name;
    std::map<std::string, std::deque<Scripted>> script;
    std::deque<std::optional<StunMapping>> stun;
    double run;
    Actions expected;
  };
  auto emptyPoll = [](double d) { return Scripted{d, Json{{"ok", true}, {"requests", Json::array()}}}; };
  std::vector<Case> cases = {
      {"failed registration: 15 s, no poll", {{"register", {{0.5, err("unknown_host")}}}}, {}, 16,
       {{0, "register"}, {15.5, "register"}, {15.5, "poll"}}},
      {"failed poll: 10 s, then a registration", {{"poll", {{2, err("unknown_host")}}}}, {}, 13,
       {{0, "register"}, {0, "poll"}, {12, "register"}, {12, "poll"}}},
      {"a poll back at once without requests waits out its second",
       {{"poll", {emptyPoll(0.2), emptyPoll(1.5)}}}, {}, 3,
       {{0, "register"}, {0, "poll"}, {1, "poll"}, {2.5, "poll"}}},
      {"registration again only after more than 300 s", {}, {}, 301,
       {{0, "register"}, {0, "poll"}, {20, "poll"}, {40, "poll"}, {60, "poll"}, {80, "poll"}, {100, "poll"},
        {120, "poll"}, {140, "poll"}, {160, "poll"}, {180, "poll"}, {200, "poll"}, {220, "poll"}, {240, "poll"},
        {260, "poll"}, {280, "poll"}, {300, "poll"}}},
      {"a moved public port registers at once",
       {}, {StunMapping{"203.0.113.7", 47800}, StunMapping{"203.0.113.7", 47800}, StunMapping{"203.0.113.7", 51000}}, 41,
       {{0, "register"}, {0, "poll"}, {20, "poll"}, {40, "register"}, {40, "poll"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    // Each case measures time from its own start.
    base = main.uptime();
    script = c.script;
    stunAnswers = c.stun;
    auto access = make();
    access->start(47800);
    main.advance(c.run);
    EXPECT_EQ(actions(), c.expected);
    // Restarting before the release, and then running 100 s, lets the case's late replies and
    // timers fire before the next case starts.
    access->restart();
    access.reset();
    main.advance(100);
  }
  // The port-change line is expected from the fifth case, and the server line from the failed
  // cases.
  EXPECT_NE(logText().find("外から見た番号が変わりました（47800 → 51000）。登録し直します"), std::string::npos);
  EXPECT_NE(logText().find("待ち合わせサーバー: "), std::string::npos);
}

TEST_F(RemoteAccessTest, RegistrationGathersRoutesInOrder) {
  struct Case {
    const char* name;
    std::vector<Candidate> local;
    std::optional<UPnP::Mapping> router;
    std::optional<StunMapping> stun;
    std::optional<Candidate> relayHeld;
    bool renewal;
    std::optional<Candidate> allocation;
    std::deque<Scripted> turn;
    std::string kinds;  // of the registered candidates
    std::vector<std::string> routes;
    std::string status;
  };
  Candidate v6{"v6", "2001:db8::5", 0}, lan{"lan", "192.168.1.20", 0};
  Candidate relayed{"relay", "198.51.100.9", 50000};
  Json creds = {{"ok", true}, {"username", "u"}, {"credential", "p"}, {"host", "127.0.0.1"}, {"port", 3478}};
  std::vector<Case> cases = {
      {"everything", {lan, v6}, UPnP::Mapping{"198.51.100.1", 0}, StunMapping{"198.51.100.1", 47800}, relayed, false,
       {}, {}, "lan,v6,upnp,v4pub:47800,relay",
       {"IPv6", "ルーターのポート開放", "ホールパンチ", "中継"},
       "外出先から接続できます（IPv6・ルーターのポート開放・ホールパンチ・中継）"},
      {"double NAT: a private external address is no route", {lan}, UPnP::Mapping{"10.0.0.2", 0}, {}, {}, false, {},
       {}, "lan", {}, RemoteAccess::noRoute},
      {"shared address space is no route either", {lan}, UPnP::Mapping{"100.64.3.4", 0}, {}, {}, false, {}, {}, "lan",
       {}, RemoteAccess::noRoute},
      {"router without an external address", {lan}, UPnP::Mapping{std::nullopt, 0}, StunMapping{"198.51.100.1", 40000},
       {}, false, {}, {}, "lan,v4pub:40000", {"ホールパンチ"}, "外出先から接続できます（ホールパンチ）"},
      {"renewed allocation", {lan}, {}, {}, {}, true, relayed, {{0, creds}}, "lan,relay", {"中継"},
       "外出先から接続できます（中継）"},
      {"renewal whose turn fails: no relay although an old one lives", {lan}, {}, {}, relayed, true, relayed,
       {{0, err("unknown_host")}}, "lan", {}, RemoteAccess::noRoute},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    local = c.local;
    router = c.router;
    stunDefault = c.stun;
    // A fresh relay for each case, because `make(true)` hands the current `relay` pointer to the
    // controller.
    relay = std::make_shared<FakeRelay>();
    relay->candidate = c.relayHeld;
    relay->renewal = c.renewal;
    relay->allocation = c.allocation;
    // Only the "turn" action is scripted here; the other actions fall back to their defaults.
    script = {{"turn", c.turn}};
    auto access = make(true);
    access->start(47800);
    main.advance(1);
    ASSERT_FALSE(sent.empty());
    auto reg = std::find_if(sent.begin(), sent.end(), [](const Sent& s) { return s.action() == "register"; });
    ASSERT_NE(reg, sent.end());
    std::string kinds;
    for (auto& cand : reg->body["candidates"]) {
      std::string k = cand["kind"];
      // The v4pub port is included, so that a STUN port of 47800 and one of 40000 tell apart.
      if (k == "v4pub") k += ":" + std::to_string(cand["port"].get<int64_t>());
      kinds += (kinds.empty() ? "" : ",") + k;
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(reg->body["name"], "居間のPC");
    EXPECT_EQ(reg->body["hostId"], access->hostId());
    EXPECT_EQ(reg->body["lookupKey"], Pairings::storedRandom("lookupKey"));
    EXPECT_EQ(access->routes(), c.routes);
    EXPECT_EQ(access->status(), c.status);
    EXPECT_FALSE(access->lastError());
    EXPECT_NE(logText().find("待ち合わせサーバーに登録しました: " + kinds), std::string::npos);
    access->restart();
    access.reset();
    main.advance(100);
  }
}

// Register succeeds at 0 with the STUN route. The poll fails at 1, and the registration 10 s
// later, at 11, fails with "unknown_host". The routes from the last success stay in place while
// the status and error change.
TEST_F(RemoteAccessTest, FailedRegistrationKeepsTheLastRoutes) {
  stunDefault = StunMapping{"198.51.100.1", 47800};
  script["register"] = {{0, Json{{"ok", true}}}, {0, err("unknown_host")}};
  script["poll"] = {{1, err("unknown_host")}};
  auto access = make();
  EXPECT_EQ(access->status(), RemoteAccess::unconfigured);
  access->start(47800);
  // By 0.5 s only the first registration has been answered.
  main.advance(0.5);
  EXPECT_EQ(access->routes(), std::vector<std::string>{"ホールパンチ"});
  // Brings the clock to 11.5 s, just past the failed registration at 11.
  main.advance(11);
  EXPECT_EQ(access->status(), RemoteAccess::registerFailed);
  EXPECT_EQ(access->routes(), std::vector<std::string>{"ホールパンチ"});
  EXPECT_EQ(access->lastError(), Rendezvous::errorDescription("unknown_host"));
  EXPECT_NE(logText().find("登録できません: " + Rendezvous::errorDescription("unknown_host")), std::string::npos);
}

// The change arrives at 5 s while a 20 s poll is in flight. The new registration waits for that
// poll to end at 20, and the router mapping is forgotten exactly once.
TEST_F(RemoteAccessTest, NetworkChangeRegistersAtTheNextPassAndForgetsTheRouter) {
  auto access = make();
  access->start(47800);
  main.advance(5);
  ASSERT_TRUE(network->watched());
  network->change();
  main.advance(16);  // the poll under way ends at 20 s
  EXPECT_EQ(forgotten, 1);
  std::vector<std::pair<double, std::string>> expected{{0, "register"}, {0, "poll"}, {20, "register"}, {20, "poll"}};
  EXPECT_EQ(actions(), expected);
}

// Two requests arrive with the poll reply at 2 s. r1 is punched three times, at 2, 3 and 4. Its
// acknowledgement is posted at 2.45 and r2's at 2.9, and the next poll goes out with the last
// acknowledgement.
TEST_F(RemoteAccessTest, AnswerPunchesPermitsAndAcknowledges) {
  Rendezvous::Request request{"r1",
                              {{"lan", "192.168.5.5", 50000},
                               {"v4pub", "198.51.100.20", 50001},
                               {"stun", "198.51.100.21", 50002},
                               {"relay", "198.51.100.22", 50003},
                               {"v6", "2001:db8::9", 50004}},
                              "198.51.100.23"};
  Rendezvous::Request second{"r2", {{"v4pub", "198.51.100.30", 4000}}, std::nullopt};
  script["poll"] = {{2, requestsReply({request, second})}};
  auto access = make(true);
  access->start(47800);
  main.advance(5);
  // The lan and relay candidates are left out of punching; only v4pub, stun and v6 remain.
  std::vector<Candidate> targets{request.candidates[1], request.candidates[2], request.candidates[4]};
  // Both requests punch three times each; only r1's first three punches are checked.
  ASSERT_GE(punches.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(punches[i].first, 2 + i);
    EXPECT_EQ(punches[i].second, targets);
  }
  ASSERT_GE(relay->permits.size(), 1u);
  // The permission covers the IPv4 candidate addresses other than the LAN one, plus the request's
  // extra address at the end.
  EXPECT_EQ(relay->permits[0],
            (std::vector<std::string>{"198.51.100.20", "198.51.100.21", "198.51.100.22", "198.51.100.23"}));
  // Both acknowledgements are sent before the next poll, in the order the requests arrived.
  std::vector<std::pair<double, std::string>> expected{
      {0, "register"}, {0, "poll"}, {2.45, "ack"}, {2.9, "ack"}, {2.9, "poll"}};
  EXPECT_EQ(actions(), expected);
  EXPECT_EQ(sent[2].body["reqId"], "r1");
  EXPECT_EQ(sent[3].body["reqId"], "r2");
  EXPECT_NE(logText().find("接続要求を受け取りました（候補: lan,v4pub,stun:50002,relay,v6）"), std::string::npos);
}

// The permission is never confirmed, yet the acknowledgement still goes out at 10.45, and the next
// poll follows at the same moment.
TEST_F(RemoteAccessTest, AnAnswerWaitsForItsPermissionOnlySoLong) {
  Rendezvous::Request request{"r1", {{"v4pub", "198.51.100.20", 50001}}, std::nullopt};
  script["poll"] = {{2, requestsReply({request})}};
  relay->permitsNeverEnd = true;
  auto access = make(true);
  access->start(47800);
  main.advance(12);
  std::vector<std::pair<double, std::string>> expected{{0, "register"}, {0, "poll"}, {10.45, "ack"}, {10.45, "poll"}};
  EXPECT_EQ(actions(), expected);
  EXPECT_NE(logText().find("中継サーバーの許可を待ちきれないまま応答します"), std::string::npos);
}

// With a blank URL, no post is made and the secret store is never read, even after 30 s. Setting a
// server causes exactly one credential read, and the first post carries the stored secret.
TEST_F(RemoteAccessTest, NothingIsReadFromTheSecretStoreBeforeTheFirstRequest) {
  Settings::shared().set("rendezvousURL", "");
  auto access = make();
  access->start(47800);
  main.advance(30);
  EXPECT_EQ(credentialReads, 0);
  access->setServer("https://127.0.0.1:1/lh/");
  main.advance(1);
  EXPECT_EQ(credentialReads, 1);
  EXPECT_EQ(sent.front().body["hostSecret"], Pairings::storedRandom("hostSecret"));
}

// The registration due at 5 s fails, but a restart at 1 s with a blank URL has already switched
// the loop off. The late failure must leave the status, the error and the sent count untouched.
TEST_F(RemoteAccessTest, CancelledLoopWritesNoState) {
  script["register"] = {{5, err("unknown_host")}};
  auto access = make();
  access->start(47800);
  main.advance(1);
  Settings::shared().set("rendezvousURL", "");
  access->restart();
  EXPECT_EQ(access->status(), RemoteAccess::switchedOff);
  main.advance(30);
  EXPECT_EQ(access->status(), RemoteAccess::switchedOff);
  EXPECT_FALSE(access->lastError());
  // Only the registration made before the restart was ever sent.
  EXPECT_EQ(sent.size(), 1u);
}

// Whitespace around the server value is trimmed before storing. A value that is all whitespace
// becomes empty, which switches remote access off and sends nothing for 60 s.
TEST_F(RemoteAccessTest, BlankServerSwitchesRemoteAccessOff) {
  auto access = make();
  access->setServer(" \n ");
  EXPECT_EQ(Settings::shared().string("rendezvousURL"), "");
  EXPECT_EQ(access->status(), RemoteAccess::switchedOff);
  EXPECT_TRUE(access->routes().empty());
  main.advance(60);
  EXPECT_TRUE(sent.empty());
  access->setServer("  https://127.0.0.1:2/lh/\t");
  // Storing the trimmed URL restarts the loop, which posts within the next second.
  EXPECT_EQ(Settings::shared().string("rendezvousURL"), "https://127.0.0.1:2/lh/");
  main.advance(1);
  EXPECT_FALSE(sent.empty());
}

// The invite is posted and answered after 3 s, so its expiry is counted from the reply: asked + 3
// + 1800. The sealed blob must open with the code and reveal the host's identity, fingerprint,
// name and server. A later attempt that fails after 1 s reports its error but keeps the earlier
// code and its stored hash.
TEST_F(RemoteAccessTest, CreateInviteSealsAndStoresUnderTheLock) {
  auto access = make();
  access->createInvite();
  EXPECT_EQ(access->inviteError(), RemoteAccess::unconfigured);  // no fingerprint before listening
  EXPECT_TRUE(sent.empty());
  access->setFingerprint(std::string(64, 'a'));
  script["invite"] = {{3, Json{{"ok", true}}}, {1, err("unknown_host")}};
  // The virtual time of the request, which is the base for the expected expiry.
  double asked = main.now();
  access->createInvite();
  main.advance(4);
  ASSERT_TRUE(access->invite());
  EXPECT_FALSE(access->inviteError());
  std::string code = access->invite()->code;
  EXPECT_TRUE(Invite::isValidCode(code));
  // The expiry is counted from the reply at 3 s, not from the request.
  EXPECT_DOUBLE_EQ(access->invite()->expires, asked + 3 + 1800);
  EXPECT_EQ(Settings::shared().string("inviteHash"), Invite::lookupHash(code));
  EXPECT_DOUBLE_EQ(*Settings::shared().number("inviteExpires"), asked + 3 + 1800);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["ttl"], 1800);
  EXPECT_EQ(sent[0].body["inviteHash"], Invite::lookupHash(code));
  auto info = Invite::open(sent[0].body["blob"].get<std::string>(), code);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (InviteInfo{access->hostId(), Pairings::storedRandom("lookupKey"), std::string(64, 'a'), "居間のPC",
                               "https://127.0.0.1:1/lh/"}));
  EXPECT_NE(logText().find("外出先から登録するコードを作りました（30分有効）"), std::string::npos);

  // A failed attempt keeps the pending code.
  access->createInvite();
  // Two seconds covers the failing reply's 1 s delay.
  main.advance(2);
  EXPECT_EQ(access->inviteError(), Rendezvous::errorDescription("unknown_host"));
  EXPECT_EQ(access->invite()->code, code);
  EXPECT_EQ(Settings::shared().string("inviteHash"), Invite::lookupHash(code));

  // Redeeming clears the pending code.
  access->inviteRedeemed();
  EXPECT_FALSE(access->invite());
}

}  // namespace
