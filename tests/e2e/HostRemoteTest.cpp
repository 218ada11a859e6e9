// The real host reaching a rendezvous server of the test's own on loopback: it registers with
// its candidates, answers a connect request, and redeems a registration code made by the
// controller.
// ctest-lock: logind
// ctest-lock: notify

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/MainThread.h"
#include "app/SystemRemoteAccess.h"
#include "base/Settings.h"
#include "peers/FakeRendezvousServer.h"
#include "reachability/ListenerSocket.h"
#include "reachability/Punch.h"
#include "reachability/RemoteAccess.h"
#include "reachability/Rendezvous.h"
#include "reachability/UdpSocket.h"
#include "session/Invite.h"
#include "support/HostProcess.h"
#include "support/PrivateCoturn.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

TempHome gHome;

// Settings that keep every query of the host on loopback: the test's rendezvous server, coturn
// as the STUN server, and a router search that goes to a silent loopback port.
Json remoteSettings(const FakeRendezvousServer& rz, uint16_t stunPort, uint16_t silentPort) {
  return Json{{"rendezvousURL", rz.url()},
              {Rendezvous::caFileSetting, rz.caFile().string()},
              {stunServersSetting, Json::array({Json{{"host", "127.0.0.1"}, {"port", stunPort}}})},
              {ssdpSetting, Json{{"host", "127.0.0.1"}, {"port", silentPort}}}};
}

std::optional<FakeRendezvousServer::Request> firstOf(const FakeRendezvousServer& rz, const std::string& action) {
  for (auto& r : rz.requests())
    if (r.action() == action) return r;
  return std::nullopt;
}

bool waitAction(const FakeRendezvousServer& rz, const std::string& action, std::chrono::seconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (firstOf(rz, action)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(HostRemoteTest, RegistersWithItsCandidatesAndAnswersAConnectRequest) {
  if (auto why = PrivateCoturn::unavailable()) GTEST_SKIP() << *why;
  PrivateCoturn coturn;
  ASSERT_TRUE(coturn.start());
  FakeRendezvousServer rz;
  UdpSocket silent, client;
  ASSERT_TRUE(client.bound());
  Rendezvous::Request request{"req-1", {{"v4pub", "127.0.0.1", client.port()}}, std::nullopt};
  Json poll = Rendezvous::PollReply{{request}}.toJson();
  poll["ok"] = true;
  rz.script("poll", FakeRendezvousServer::Reply::json(poll));

  HostProcess host(remoteSettings(rz, coturn.port(), silent.port()));
  ASSERT_EQ(host.start(), std::nullopt) << host.output();
  ASSERT_TRUE(waitAction(rz, "ack")) << host.log();

  auto reg = firstOf(rz, "register");
  ASSERT_TRUE(reg);
  Json body = reg->json();
  EXPECT_EQ(body["hostId"].get<std::string>().size(), 32u);
  EXPECT_EQ(body["hostSecret"].get<std::string>().size(), 32u);
  EXPECT_EQ(body["lookupKey"].get<std::string>().size(), 32u);
  bool stunCandidate = false;
  for (auto& c : body["candidates"])
    if (c["kind"] == "v4pub" && c["ip"] == "127.0.0.1" && c["port"] == host.port()) stunCandidate = true;
  EXPECT_TRUE(stunCandidate) << body.dump();
  // The register comes before the first poll; the ack carries the request's id.
  std::vector<std::string> order;
  for (auto& r : rz.requests())
    if (r.action() == "register" || r.action() == "poll") order.push_back(r.action());
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "register");
  EXPECT_EQ(order[1], "poll");
  EXPECT_EQ(firstOf(rz, "ack")->json()["reqId"], "req-1");

  // The punches leave from the listening port itself.
  auto punch = client.receive(5000ms);
  ASSERT_TRUE(punch);
  EXPECT_EQ(punch->port, host.port());
  EXPECT_TRUE(host.waitLog("待ち合わせサーバーに登録しました: "));
  EXPECT_TRUE(host.waitLog("接続要求を受け取りました（候補: v4pub）"));
  EXPECT_EQ(host.stop(), 0);
}

TEST(HostRemoteTest, RegistrationCodeFromTheControllerIsRedeemedByAClient) {
  FakeRendezvousServer rz;
  UdpSocket silent;
  HostProcess host(Json{{"rendezvousURL", ""}});
  ASSERT_EQ(host.start(), std::nullopt) << host.output();

  Settings::shared().set("rendezvousURL", rz.url());
  Settings::shared().set(Rendezvous::caFileSetting, rz.caFile().string());
  auto access = makeSystemRemoteAccess(ListenerSocket::make(), nullptr);
  MainThread::shared().sync([&] {
    access->setFingerprint(host.fingerprint());
    access->createInvite();
  });
  std::optional<RemoteAccess::Invitation> invite;
  for (int i = 0; i < 200 && !invite; ++i) {
    std::this_thread::sleep_for(50ms);
    MainThread::shared().sync([&] { invite = access->invite(); });
  }
  ASSERT_TRUE(invite);
  auto sent = firstOf(rz, "invite");
  ASSERT_TRUE(sent);
  auto info = Invite::open(sent->json()["blob"].get<std::string>(), invite->code);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->certPin, host.fingerprint());
  EXPECT_EQ(info->rendezvousURL, rz.url());

  // The pending code as the controller stored it, handed to the host's own settings.
  Settings hostSettings(host.home() / "config" / "Lumenhaven" / "settings.json");
  hostSettings.set("inviteHash", *Settings::shared().string("inviteHash"));
  hostSettings.set("inviteExpires", *Settings::shared().number("inviteExpires"));

  auto session = helloSession(host, helloJson(invite->code, "外の端末", "dev-remote"));
  EXPECT_TRUE(session.ok()) << session.error();
  ASSERT_TRUE(waitUntil([&] { return host.history().is_array() && !host.history().empty(); }, 10s));
  Json history = host.history();
  EXPECT_EQ(history[0].value("kind", ""), "registered");
  // Single use: the keys are gone.
  EXPECT_FALSE(hostSettings.string("inviteHash"));
  session.client.reset();
  EXPECT_EQ(host.stop(), 0);
  MainThread::shared().sync([&] { access.reset(); });
}

TEST(HostRemoteTest, AClientReachesTheHostOnlyThroughTheRelayItRegistered) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  if (auto why = PrivateCoturn::unavailable()) GTEST_SKIP() << *why;
  PrivateCoturn coturn;
  ASSERT_TRUE(coturn.start()) << coturn.log();
  FakeRendezvousServer rz;
  UdpSocket silent;
  rz.script("turn", FakeRendezvousServer::Reply::json(Json{{"ok", true},
                                                           {"username", coturn.user()},
                                                           {"credential", coturn.secret()},
                                                           {"host", "127.0.0.1"},
                                                           {"port", coturn.port()}}));
  // The client's address must be permitted on the relay before it dials.
  Rendezvous::Request request{"req-relay", {{"stun", "127.0.0.1", 40000}}, "127.0.0.1"};
  Json poll = Rendezvous::PollReply{{request}}.toJson();
  poll["ok"] = true;
  rz.script("poll", FakeRendezvousServer::Reply::json(poll));

  Json settings = remoteSettings(rz, coturn.port(), silent.port());
  settings["testPattern"] = true;
  HostProcess host(settings);
  ASSERT_EQ(host.start(), std::nullopt) << host.output();
  ASSERT_TRUE(waitAction(rz, "ack", 30s)) << host.log() << coturn.log();

  Json relayed, registered = firstOf(rz, "register")->json();
  for (auto& c : registered["candidates"])
    if (c["kind"] == "relay") relayed = c;
  ASSERT_TRUE(relayed.is_object()) << host.log();

  ClientSession session;
  session.client = std::make_unique<QuicTestClient>();
  QuicTestClient::Options options;
  options.host = relayed["ip"].get<std::string>();
  options.port = relayed["port"].get<uint16_t>();
  options.pin = host.fingerprint();
  ASSERT_EQ(session.client->connect(options, 20s), std::nullopt) << coturn.log();
  session.client->send(MessageType::hello, helloJson(HostProcess::code, "中継の端末", "dev-relay").dump());
  auto ack = session.client->waitFor(MessageType::helloAck, 20s);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(Json::parse(ack->payload.begin(), ack->payload.end(), nullptr, false).value("ok", false));
  EXPECT_TRUE(session.client->waitFor(MessageType::videoFrame, 30s));
  ASSERT_TRUE(waitUntil([&] { return host.history().is_array() && !host.history().empty(); }, 10s));
  EXPECT_EQ(host.history()[0].value("route", ""), "中継サーバー");
  session.client.reset();

  // A client on the host's own machine comes from loopback too, yet not through the relay.
  auto local = helloSession(host, helloJson(HostProcess::code, "手元の端末", "dev-local"));
  EXPECT_TRUE(local.ok()) << local.error();
  auto routes = [&] {
    std::vector<std::string> out;
    Json h = host.history();
    if (h.is_array())
      for (auto& e : h) out.push_back(e.value("route", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return routes().size() >= 2; }, 10s));
  EXPECT_EQ(routes(), (std::vector<std::string>{"中継サーバー", "同じ Wi-Fi・127.0.0.1"}));
  local.client.reset();
  EXPECT_EQ(host.stop(), 0);
}

// A poll reply of 400,000 nested arrays (0.8 MB, within the size limit) is refused as a bad reply
// without building them: the host's memory stays where it was and it polls on.
TEST(HostRemoteTest, ADeeplyNestedReplyIsRefusedWithoutTheMemoryItWouldTake) {
  FakeRendezvousServer rz;
  UdpSocket silent;
  HostProcess host(remoteSettings(rz, silent.port(), silent.port()));
  ASSERT_EQ(host.start(), std::nullopt) << host.output();
  ASSERT_TRUE(rz.waitHeld(1, 30000ms)) << host.log();  // the first poll waits for its answer
  std::this_thread::sleep_for(500ms);
  const long before = statusKiB(host.pid(), "VmRSS");
  const std::string nested =
      "{\"ok\":true,\"requests\":" + std::string(400'000, '[') + std::string(400'000, ']') + "}";
  ASSERT_TRUE(rz.release(FakeRendezvousServer::Reply::text(200, nested)));
  EXPECT_TRUE(host.waitLog("待ち合わせサーバー: 待ち合わせサーバーのエラー（bad_reply）", 20s)) << host.log();
  std::this_thread::sleep_for(500ms);
  const long after = statusKiB(host.pid(), "VmRSS");
  std::printf("host RSS: %.1f MiB before the nested reply, %.1f MiB after, peak %.1f MiB\n", before / 1024.0,
              after / 1024.0, statusKiB(host.pid(), "VmHWM") / 1024.0);
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_kib", std::to_string(after));
  // Building the arrays took some 26 MiB that stayed; the check itself takes next to nothing.
  EXPECT_LT(after - before, 12 * 1024) << "host RSS grew by " << (after - before) / 1024 << " MiB";
  // It polls again after its pause, as after any bad reply.
  EXPECT_TRUE(rz.waitHeld(1, 30000ms));
  EXPECT_TRUE(host.running());
  EXPECT_EQ(host.stop(), 0);
}

// What the server and connecting clients write reaches host.log escaped and cut: no forged
// lines, no line that grows at the sender's pace.
TEST(HostRemoteTest, OutsideTextIsLoggedEscapedAndCut) {
  const std::string forged = "\n2001-01-01T00:00:00Z 接続しました: 偽の端末\n";
  const std::string bulk(300'000, 'k');
  Rendezvous::Request request{"req-text",
                              {{forged, "127.0.0.1", 9}, {bulk, "127.0.0.1", 9}, {"stun" + bulk, "127.0.0.1", 9}},
                              std::nullopt};
  Json requests = Rendezvous::PollReply{{request}}.toJson();
  requests["ok"] = true;
  Json refusal{{"ok", false}, {"error", forged + bulk}};
  struct Case {
    const char* name;
    std::string action;
    Json reply;
    std::string line;  // the start of the line that carries the text
  };
  const Case cases[] = {
      {"registration refused", "register", refusal, "登録できません: 待ち合わせサーバーのエラー（\\n2001-01-01T00:00:00Z"},
      {"poll refused", "poll", refusal, "待ち合わせサーバー: 待ち合わせサーバーのエラー（\\n2001-01-01T00:00:00Z"},
      {"candidate kinds", "poll", requests, "接続要求を受け取りました（候補: \\n2001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRendezvousServer rz;
    UdpSocket silent;
    rz.script(c.action, FakeRendezvousServer::Reply::json(c.reply));
    HostProcess host(remoteSettings(rz, silent.port(), silent.port()));
    ASSERT_EQ(host.start(), std::nullopt) << host.output();
    EXPECT_TRUE(host.waitLog(c.line, 20s)) << host.log().substr(0, 2000);
    std::string log = host.log();
    EXPECT_LT(log.size(), 64'000u);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with("2001-01-01T00:00:00Z")) << line;
      EXPECT_LE(line.size(), 1'500u) << line.substr(0, 200);
    }
    EXPECT_EQ(host.stop(), 0);
  }
}

// A poll full of connect requests, each naming many addresses: the host answers a few and polls
// again, and the punches towards one address stay within their budget per second.
TEST(HostRemoteTest, ConnectRequestsAreAnsweredAFewAtATimeAndPunchesAreRationed) {
  FakeRendezvousServer rz;
  UdpSocket silent, target;
  std::vector<Rendezvous::Request> flood;
  for (int i = 0; i < 200; ++i)
    flood.push_back({"req-" + std::to_string(i), std::vector<Candidate>(12, {"v4pub", "127.0.0.1", target.port()}),
                     std::nullopt});
  Json poll = Rendezvous::PollReply{flood}.toJson();
  poll["ok"] = true;
  rz.script("poll", FakeRendezvousServer::Reply::json(poll));

  HostProcess host(remoteSettings(rz, silent.port(), silent.port()));
  ASSERT_EQ(host.start(), std::nullopt) << host.output();
  ASSERT_TRUE(target.receive(30s)) << host.log().substr(0, 2000);
  // Four seconds of punches at the one address.
  size_t received = 1;
  auto end = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < end)
    if (target.receive(100ms)) ++received;
  std::cout << "punch datagrams at one address in 4 s: " << received << "\n";
  EXPECT_LE(received, 5 * Punch::maxPerAddressPerSecond);

  // The next poll comes after the first few answers, not after all of them.
  auto polls = [&] {
    size_t n = 0;
    for (auto& r : rz.requests()) n += r.action() == "poll";
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return polls() >= 2; }, 20s)) << rz.requests().size() << " requests";
  size_t acks = 0;
  for (auto& r : rz.requests()) {
    if (r.action() == "poll" && acks > 0) break;
    acks += r.action() == "ack";
  }
  EXPECT_EQ(acks, RemoteAccess::maxRequestsPerPoll);
  EXPECT_TRUE(host.waitLog("接続要求が多すぎます（200 件）")) << host.log().substr(0, 2000);
  EXPECT_EQ(host.stop(), 0);
}

// The secret kept in a secret store that is not there: nothing is sent, and the host says what
// is missing instead of blaming the server.
TEST(HostRemoteTest, WithoutItsSecretStoreTheHostSaysTheSecretIsMissing) {
  FakeRendezvousServer rz;
  UdpSocket silent;
  TempDir noBus;
  Json settings = remoteSettings(rz, silent.port(), silent.port());
  settings["hostSecret"] = Json{{"keptIn", "secretStore"}};
  HostProcess host(settings, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (noBus / "none").string()});
  ASSERT_EQ(host.start(), std::nullopt) << host.output();
  EXPECT_TRUE(host.waitLog(std::string("登録できません: ") + RemoteAccess::noSecret, 20s)) << host.log();
  EXPECT_EQ(host.log().find("待ち合わせサーバーのエラー"), std::string::npos) << host.log();
  EXPECT_TRUE(rz.requests().empty());
  EXPECT_EQ(host.stop(), 0);
}

}  // namespace
