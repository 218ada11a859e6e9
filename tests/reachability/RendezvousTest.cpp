#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "base/JsonLimits.h"
#include "base/MainThread.h"
#include "base/Settings.h"
#include "peers/FakeRendezvousServer.h"
#include "platform/linux/NetlinkNetworkWatch.h"
#include "reachability/Grant.h"
#include "reachability/Rendezvous.h"
#include "support/MainThreadFixture.h"
#include "support/TestSupport.h"
#include "wire/Protocol.h"

using namespace LH;
using LHTest::FakeRendezvousServer;
using Reply = FakeRendezvousServer::Reply;
using Clock = std::chrono::steady_clock;

namespace {

LHTest::TempHome gHome;

// {"ok": record} on success; {"code": code or null, "text": description} on failure.
template <class Record>
Json describe(const Rendezvous::Result<Record>& result) {
  if (auto* record = std::get_if<Record>(&result)) return Json{{"ok", Json::parse(record->toJson().dump())}};
  const auto& f = std::get<Rendezvous::Failure>(result);
  return Json{{"code", f.code ? Json(*f.code) : Json()}, {"text", f.description}};
}

Json failure(const char* code, const std::string& text) { return Json{{"code", code}, {"text", text}}; }
Json failure(std::nullptr_t, const std::string& text) { return Json{{"code", nullptr}, {"text", text}}; }

class RendezvousTest : public LHTest::MainThreadFixture<> {
 protected:
  void SetUp() override {
    MainThreadFixture::SetUp();
    Rendezvous::setLimits({});
    Rendezvous::setCAFile(server.caFile().string());
    Rendezvous::watchNetwork(std::make_shared<NetlinkNetworkWatch>());
  }
  void TearDown() override {
    Rendezvous::setLimits({});
    Rendezvous::setCAFile("");
    MainThreadFixture::TearDown();
  }

  // A post whose completion the test awaits; counts how often and where it completes.
  template <class Record>
  struct Pending {
    std::shared_ptr<std::promise<Rendezvous::Result<Record>>> promise =
        std::make_shared<std::promise<Rendezvous::Result<Record>>>();
    std::future<Rendezvous::Result<Record>> future = promise->get_future();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> offMain = std::make_shared<std::atomic<bool>>(false);
    Rendezvous::CallRef call;

    bool finished(std::chrono::seconds within = std::chrono::seconds(15)) {
      return future.wait_for(within) == std::future_status::ready;
    }
    Rendezvous::Result<Record> result() {
      if (!finished()) {
        ADD_FAILURE() << "no completion";
        return Rendezvous::Failure{"(no completion)", ""};
      }
      return future.get();
    }
  };

  template <class Record>
  Pending<Record> start(const std::string& url, const Json& body) {
    Pending<Record> p;
    p.call = Rendezvous::post<Record>(url, body,
                                      [promise = p.promise, calls = p.calls, offMain = p.offMain, main = main](
                                          Rendezvous::Result<Record> r) {
                                        if (!main->isCurrent()) *offMain = true;
                                        if (++*calls == 1) promise->set_value(std::move(r));
                                      });
    return p;
  }

  template <class Record>
  Rendezvous::Result<Record> post(const std::string& url, const Json& body) {
    auto p = start<Record>(url, body);
    auto result = p.result();
    expectOnceOnMain(p);
    return result;
  }

  template <class Record>
  void expectOnceOnMain(Pending<Record>& p) {
    main->sync([] {});  // any second completion would have been posted by now
    EXPECT_EQ(p.calls->load(), 1);
    EXPECT_FALSE(p.offMain->load());
  }

  // The reply of `action` described, for the record type that action expects.
  Json postAction(const std::string& url, const std::string& action) {
    Json body{{"action", action}, {"hostId", "host-1"}, {"hostSecret", "secret-1"}};
    if (action == "register") return describe(post<Rendezvous::RegisterReply>(url, body));
    if (action == "poll") return describe(post<Rendezvous::PollReply>(url, body));
    if (action == "turn") return describe(post<TurnCredentials>(url, body));
    return describe(post<Rendezvous::Empty>(url, body));
  }

  FakeRendezvousServer server;
};

const std::string kUnknownText = "待ち合わせサーバーのエラー（unknown）";
const std::string kBadReplyText = "待ち合わせサーバーのエラー（bad_reply）";
const std::string kNetworkText = "待ち合わせサーバーにつながりません";
const std::string kAuthText = "待ち合わせサーバーで認証できません（ペアリングをやり直してください）";

std::string decodingText(const std::string& path) { return "待ち合わせサーバーの応答を読み取れません（" + path + "）"; }

struct ReplyCase {
  const char* name;
  const char* action;
  Reply reply;
  Json expected;
};

// A poll reply with `depth` arrays and objects open at its deepest.
std::string pollNested(size_t depth) {
  return "{\"ok\":true,\"requests\":[],\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST_F(RendezvousTest, RepliesAreJudgedByTheirBodyAlone) {
  Json request = {{"reqId", "r1"}, {"candidates", {{{"kind", "v4pub"}, {"ip", "203.0.113.5"}, {"port", 50000}}}}};
  Json candidate = request["candidates"][0];
  const ReplyCase cases[] = {
      {"ok false without error", "ack", Reply::json({{"ok", false}}), failure("unknown", kUnknownText)},
      {"error not a string", "ack", Reply::json({{"ok", false}, {"error", 7}}), failure("unknown", kUnknownText)},
      {"ok is a string", "ack", Reply::json({{"ok", "true"}}), failure("unknown", kUnknownText)},
      {"server code", "register", Reply::json({{"ok", false}, {"error", "rate_limited"}}),
       failure("rate_limited", "待ち合わせサーバーのエラー（rate_limited）")},
      {"top level array", "ack", Reply::text(200, "[{\"ok\":true}]"), failure("bad_reply", kBadReplyText)},
      {"nested to the limit", "poll", Reply::text(200, pollNested(maxOutsideJsonDepth)),
       Json{{"ok", {{"requests", Json::array()}}}}},
      {"nested past the limit", "poll", Reply::text(200, pollNested(maxOutsideJsonDepth + 1)),
       failure("bad_reply", kBadReplyText)},
      {"400,000 nested arrays", "poll",
       Reply::text(200, "{\"ok\":true,\"requests\":" + std::string(400'000, '[') + std::string(400'000, ']') + "}"),
       failure("bad_reply", kBadReplyText)},
      {"html error page", "register", Reply::text(502, "<html><body>Bad Gateway</body></html>"),
       failure("bad_reply", kBadReplyText)},
      {"empty body", "ack", Reply::text(200, ""), failure("bad_reply", kBadReplyText)},
      {"error status with bad_secret", "register", Reply::json({{"ok", false}, {"error", "bad_secret"}}, 500),
       failure("bad_secret", kAuthText)},
      {"bad_key", "poll", Reply::json({{"ok", false}, {"error", "bad_key"}}, 403), failure("bad_key", kAuthText)},
      {"unknown_host", "poll", Reply::json({{"ok", false}, {"error", "unknown_host"}}, 404),
       failure("unknown_host", "待ち合わせサーバーにこの PC が登録されていません")},
      {"error status with ok", "ack", Reply::json({{"ok", true}}, 503), Json{{"ok", Json::object()}}},
      {"invite ok with extra keys", "invite", Reply::json({{"ok", true}, {"stored", 1}}), Json{{"ok", Json::object()}}},
      {"register observedIp", "register", Reply::json({{"ok", true}, {"observedIp", "198.51.100.7"}}),
       Json{{"ok", {{"observedIp", "198.51.100.7"}}}}},
      {"register without observedIp", "register", Reply::json({{"ok", true}}), Json{{"ok", Json::object()}}},
      {"register observedIp not text", "register", Reply::json({{"ok", true}, {"observedIp", 5}}),
       failure(nullptr, decodingText("observedIp"))},
      {"poll without requests", "poll", Reply::json({{"ok", true}}), failure(nullptr, decodingText("requests"))},
      {"poll with no requests", "poll", Reply::json({{"ok", true}, {"requests", Json::array()}}),
       Json{{"ok", {{"requests", Json::array()}}}}},
      {"request without observedIp", "poll", Reply::json({{"ok", true}, {"requests", {request}}, {"extra", "x"}}),
       Json{{"ok", {{"requests", {{{"reqId", "r1"}, {"candidates", {candidate}}}}}}}}},
      {"request without reqId", "poll",
       Reply::json({{"ok", true}, {"requests", {request, Json{{"candidates", Json::array()}}}}}),
       failure(nullptr, decodingText("requests[1].reqId"))},
      {"request without candidates", "poll", Reply::json({{"ok", true}, {"requests", {{{"reqId", "r2"}}}}}),
       failure(nullptr, decodingText("requests[0].candidates"))},
      {"candidate without port", "poll",
       Reply::json({{"ok", true},
                    {"requests", {{{"reqId", "r3"}, {"candidates", {{{"kind", "v6"}, {"ip", "2001:db8::1"}}}}}}}}),
       failure(nullptr, decodingText("requests[0].candidates[0].port"))},
      {"candidate port not an integer", "poll",
       Reply::json({{"ok", true},
                    {"requests", {{{"reqId", "r4"}, {"candidates", {{{"kind", "v6"}, {"ip", "::1"}, {"port", 5.5}}}}}}}}),
       failure(nullptr, decodingText("requests[0].candidates[0].port"))},
      {"turn", "turn", Reply::json({{"ok", true}, {"username", "u"}, {"credential", "c"}, {"host", "turn.example"}, {"port", 3478}}),
       Json{{"ok", {{"username", "u"}, {"credential", "c"}, {"host", "turn.example"}, {"port", 3478}}}}},
      {"turn without port", "turn", Reply::json({{"ok", true}, {"username", "u"}, {"credential", "c"}, {"host", "h"}}),
       failure(nullptr, decodingText("port"))},
      {"turn credential not text", "turn",
       Reply::json({{"ok", true}, {"username", "u"}, {"credential", 1}, {"host", "h"}, {"port", 3478}}),
       failure(nullptr, decodingText("credential"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script(c.action, c.reply);
    EXPECT_EQ(postAction(server.url(), c.action), c.expected);
  }
  // Every exchange went over the one kept connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(RendezvousTest, SendsTheBodyCompactWithOnlyContentTypeAdded) {
  Json body{{"action", "register"},
            {"hostId", "h"},
            {"hostSecret", "s"},
            {"lookupKey", "k"},
            {"name", "居間の Mac 🖥"},
            {"candidates", Rendezvous::candidateDicts({{"lan", "192.168.1.20", 47800}, {"v6", "2001:db8::20", 47800}})}};
  // The first reply sets a cookie: the session keeps none, so the second request carries none.
  Reply withCookie = Reply::json({{"ok", true}});
  withCookie.headers.push_back({"Set-Cookie", "session=abc; Path=/"});
  server.script("register", withCookie);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(std::holds_alternative<Rendezvous::RegisterReply>(post<Rendezvous::RegisterReply>(server.url(), body)));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/lh/");
    std::set<std::string> names;
    for (auto [name, value] : r.headers) {
      for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "content-length"}));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, body.dump());
    EXPECT_EQ(r.json(), body);
    EXPECT_EQ(r.json()["candidates"][1], (Json{{"kind", "v6"}, {"ip", "2001:db8::20"}, {"port", 47800}}));
  }
}

TEST_F(RendezvousTest, ReplyBodiesBeyondOneMebibyteEndTheTransfer) {
  auto padded = [](size_t total) {
    std::string head = "{\"ok\":true,\"pad\":\"", tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    size_t size;
    bool withoutLength;
    Json expected;
  } cases[] = {
      {"exactly the limit", Rendezvous::maxReplyBytes, false, Json{{"ok", Json::object()}}},
      {"one byte over, with a length", Rendezvous::maxReplyBytes + 1, false, failure("bad_reply", kBadReplyText)},
      {"one byte over, without a length", Rendezvous::maxReplyBytes + 1, true, failure("bad_reply", kBadReplyText)},
      {"far over, without a length", 8 * Rendezvous::maxReplyBytes, true, failure("bad_reply", kBadReplyText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Reply::text(200, padded(c.size));
    reply.withoutLength = c.withoutLength;
    server.script("ack", reply);
    EXPECT_EQ(postAction(server.url(), "ack"), c.expected);
  }
}

TEST_F(RendezvousTest, RedirectsAreNotFollowed) {
  Reply moved = Reply::text(302, "");
  moved.headers = {{"Location", server.url(false, "/elsewhere/")}};
  server.script("register", moved);
  EXPECT_EQ(postAction(server.url(), "register"), failure("bad_reply", kBadReplyText));
  // A redirect that carries a good body is judged by that body, still without following it.
  Reply temporary = Reply::json({{"ok", true}, {"observedIp", "198.51.100.9"}}, 307);
  temporary.headers.push_back({"Location", server.url(false, "/elsewhere/")});
  server.script("register", temporary);
  EXPECT_EQ(postAction(server.url(), "register"), (Json{{"ok", {{"observedIp", "198.51.100.9"}}}}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.target, "/lh/");
}

TEST_F(RendezvousTest, UntrustedCertificatesFailWithNetwork) {
  using Certificate = FakeRendezvousServer::Certificate;
  struct Case {
    const char* name;
    Certificate certificate;
    bool trustTestCA;
  } cases[] = {
      {"self-signed", Certificate::selfSigned, true},
      {"another host name", Certificate::wrongName, true},
      {"expired", Certificate::expired, true},
      {"test CA unknown to the system store", Certificate::trusted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRendezvousServer bad({true, c.certificate});
    Rendezvous::setCAFile(c.trustTestCA ? bad.caFile().string() : "");
    EXPECT_EQ(postAction(bad.url(), "register"), failure("network", kNetworkText));
    EXPECT_TRUE(bad.requests().empty());
  }
  // The CA file also comes from the test-only setting.
  Rendezvous::setCAFile("");
  Settings::shared().set(Rendezvous::caFileSetting, server.caFile().string());
  server.script("ack", Reply::json({{"ok", true}}));
  EXPECT_EQ(postAction(server.url(), "ack"), (Json{{"ok", Json::object()}}));
}

TEST_F(RendezvousTest, RefusedURLsSendNothing) {
  FakeRendezvousServer plain({false});
  std::string port = std::to_string(plain.port()), securePort = std::to_string(server.port());
  const std::string refused[] = {
      "",
      "not a url",
      "127.0.0.1:" + securePort + "/lh/",
      "ftp://127.0.0.1:" + port + "/lh/",
      "file:///etc/hostname",
      "https:///lh/",
      "http://0.0.0.0:" + port + "/lh/",
      "http://[::]:" + port + "/lh/",
      "https://user:password@127.0.0.1:" + securePort + "/lh/",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(Rendezvous::isAllowedURL(url));
    EXPECT_EQ(postAction(url, "ack"), failure("bad_url", "待ち合わせサーバーのエラー（bad_url）"));
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(server.requests().empty());
  // Plain http is for loopback hosts.
  for (std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host == "[::1]" && !plain.hasIPv6()) continue;
    SCOPED_TRACE(host);
    EXPECT_EQ(postAction("http://" + host + ":" + port + "/lh/", "ack"), (Json{{"ok", Json::object()}}));
  }
  EXPECT_EQ(plain.requests().size(), plain.hasIPv6() ? 3u : 2u);
}

TEST_F(RendezvousTest, BodiesTheWriterRefusesSendNothing) {
  const Json bodies[] = {
      Json{{"action", "register"}, {"name", "\xff\xfe"}},
      Json{{"action", "register"}, {"bad\xc3", "x"}},
      Json{{"action", "register"}, {"candidates", {{{"port", std::nan("")}}}}},
      Json::array({"action", "register"}),
  };
  for (const auto& body : bodies) {
    auto result = post<Rendezvous::RegisterReply>(server.url(), body);
    ASSERT_TRUE(std::holds_alternative<Rendezvous::Failure>(result));
    const auto& f = std::get<Rendezvous::Failure>(result);
    EXPECT_FALSE(f.code.has_value());
    EXPECT_TRUE(f.description.starts_with("送信する内容を JSON にできません（")) << f.description;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(RendezvousTest, AnInviteCompletesWhileAPollIsHeld) {
  Json envelope{{"hostId", "h"}, {"hostSecret", "s"}};
  Json pollBody = envelope, inviteBody = envelope;
  pollBody["action"] = "poll";
  pollBody["wait"] = 20;
  inviteBody["action"] = "invite";
  inviteBody["inviteHash"] = std::string(64, 'a');
  inviteBody["blob"] = "AAAA";
  inviteBody["ttl"] = 1800;
  auto poll = start<Rendezvous::PollReply>(server.url(), pollBody);
  ASSERT_TRUE(server.waitHeld(1));
  auto invite = start<Rendezvous::Empty>(server.url(true), inviteBody);
  EXPECT_EQ(describe(invite.result()), (Json{{"ok", Json::object()}}));
  EXPECT_FALSE(poll.finished(std::chrono::seconds(0)));

  Json request{{"reqId", "q1"}, {"candidates", {{{"kind", "stun"}, {"ip", "203.0.113.9"}, {"port", 40001}}}},
               {"observedIp", "203.0.113.9"}};
  ASSERT_TRUE(server.release(Reply::json({{"ok", true}, {"requests", {request}}})));
  EXPECT_EQ(describe(poll.result()), (Json{{"ok", {{"requests", {request}}}}}));
  expectOnceOnMain(poll);
  expectOnceOnMain(invite);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].action(), "poll");
  EXPECT_EQ(requests[1].action(), "invite");
  EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(RendezvousTest, CancelEndsAHeldPollWithNetworkOnce) {
  auto poll = start<Rendezvous::PollReply>(server.url(), Json{{"action", "poll"}, {"wait", 20}});
  ASSERT_TRUE(server.waitHeld(1));
  poll.call->cancel();
  EXPECT_EQ(describe(poll.result()), failure("network", kNetworkText));
  // The connection was given up: the server no longer holds the request.
  EXPECT_TRUE(LHTest::waitUntil([&] { return server.heldCount() == 0; }));
  poll.call->cancel();
  expectOnceOnMain(poll);

  // A call cancelled before it could be sent ends the same way.
  auto early = start<Rendezvous::Empty>(server.url(), Json{{"action", "ack"}, {"reqId", "r"}});
  early.call->cancel();
  EXPECT_EQ(describe(early.result()), failure("network", kNetworkText));
  expectOnceOnMain(early);
}

TEST_F(RendezvousTest, SilenceAndLengthAreLimited) {
  struct Case {
    const char* name;
    Rendezvous::Limits limits;
  } cases[] = {
      {"no data for the idle limit", {std::chrono::milliseconds(1000), std::chrono::milliseconds(60000)}},
      {"the whole exchange over its limit", {std::chrono::milliseconds(30000), std::chrono::milliseconds(1000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rendezvous::setLimits(c.limits);
    server.script("register", Reply::hold());
    EXPECT_EQ(postAction(server.url(), "register"), failure("network", kNetworkText));
  }
}

TEST_F(RendezvousTest, AServerThatIsGoneFailsWithNetwork) {
  std::string url = server.url();
  server.stop();
  EXPECT_EQ(postAction(url, "register"), failure("network", kNetworkText));
}

// The lh-reach tool built beside the tests, run as a test script would run it.
struct ToolRun {
  int status = -1;
  std::string out;
};

ToolRun runReach(const std::vector<std::string>& args) {
  std::string command = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lh-reach").string();
  for (const auto& a : args) command += " '" + a + "'";
  ToolRun r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  int status = pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(RendezvousTest, ReachPostPrintsOneJsonLine) {
  Json request{{"reqId", "q"}, {"candidates", Json::array()}};
  server.script("poll", Reply::json({{"ok", true}, {"requests", {request}}}));
  server.script("register", Reply::json({{"ok", false}, {"error", "unknown_host"}}));
  server.script("turn", Reply::json({{"ok", true}, {"username", "u"}}));
  std::string ca = server.caFile().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    Json line;
  } cases[] = {
      {{"post", server.url(), R"({"action":"poll","wait":20})", "poll", "--ca", ca}, 0, Json{{"requests", {request}}}},
      {{"post", server.url(), R"({"action":"register"})", "register", "--ca", ca}, 1,
       failure("unknown_host", "待ち合わせサーバーにこの PC が登録されていません")},
      {{"post", server.url(), R"({"action":"turn"})", "turn", "--ca", ca}, 1, failure(nullptr, decodingText("credential"))},
      {{"post", server.url(), R"({"action":"ack"})", "empty"}, 1, failure("network", kNetworkText)},
      {{"post", "http://0.0.0.0:1/lh/", R"({"action":"ack"})", "empty"}, 1,
       failure("bad_url", "待ち合わせサーバーのエラー（bad_url）")},
      {{"post", server.url(), "{", "empty"}, 2,
       failure(nullptr, "usage: lh-reach post URL BODY RECORD [--ca FILE]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[3]);
    auto r = runReach(c.args);
    EXPECT_EQ(r.status, c.status);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    EXPECT_EQ(Json::parse(r.out, nullptr, false), c.line) << r.out;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

// --- in a network namespace of the test's own ---

bool insideTestNamespace() {
  const char* inside = getenv("LH_TEST_NETNS");
  return inside && std::string(inside) == "1";
}

bool namespacesPermitted() {
  return LHTest::run("unshare --net true >/dev/null 2>&1 && echo yes").value_or("").starts_with("yes");
}

// Runs the current test again, as its own process, inside a new network namespace.
void rerunInTestNamespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string command = "unshare --net env LH_TEST_NETNS=1 '" + std::string(self) + "' --gtest_filter=" +
                        info->test_suite_name() + "." + info->name();
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

#define RUN_IN_TEST_NAMESPACE()                                               \
  if (!insideTestNamespace()) {                                               \
    if (!namespacesPermitted()) GTEST_SKIP() << "no network namespaces here"; \
    rerunInTestNamespace();                                                   \
    return;                                                                   \
  }

bool setLoopback(bool up) { return std::system(up ? "ip link set lo up" : "ip link set lo down") == 0; }

TEST_F(RendezvousTest, LoopbackGoingDownFailsRequestsAtOnce) {
  RUN_IN_TEST_NAMESPACE();
  ASSERT_TRUE(setLoopback(true));
  FakeRendezvousServer netnsServer;
  Rendezvous::setCAFile(netnsServer.caFile().string());
  EXPECT_EQ(postAction(netnsServer.url(), "ack"), (Json{{"ok", Json::object()}}));

  auto poll = start<Rendezvous::PollReply>(netnsServer.url(), Json{{"action", "poll"}, {"wait", 20}});
  ASSERT_TRUE(netnsServer.waitHeld(1));
  auto down = Clock::now();
  ASSERT_TRUE(setLoopback(false));
  EXPECT_EQ(describe(poll.result()), failure("network", kNetworkText));
  double heldFor = std::chrono::duration<double>(Clock::now() - down).count();

  auto fresh = Clock::now();
  EXPECT_EQ(postAction(netnsServer.url(), "ack"), failure("network", kNetworkText));
  double freshFor = std::chrono::duration<double>(Clock::now() - fresh).count();
  std::printf("lo down: held poll ended after %.3f s, a new request after %.3f s\n", heldFor, freshFor);
  // Far inside the 30 s idle limit: the path's loss ended them, not a time-out.
  EXPECT_LT(heldFor, 10.0);
  EXPECT_LT(freshFor, 10.0);
  setLoopback(true);
}

TEST_F(RendezvousTest, TheBuiltInServerIsUsedWhenNoneIsSet) {
  // Only ever inside a namespace of its own, with no way out.
  RUN_IN_TEST_NAMESPACE();
  ASSERT_EQ(rendezvousURLSetting(), std::string(defaultRendezvous));
  EXPECT_TRUE(Rendezvous::isAllowedURL(rendezvousURLSetting()));
  Rendezvous::setCAFile("");
  auto begun = Clock::now();
  EXPECT_EQ(postAction(rendezvousURLSetting(), "register"), failure("network", kNetworkText));
  std::printf("no network path: failed after %.3f s\n", std::chrono::duration<double>(Clock::now() - begun).count());
}

}  // namespace
