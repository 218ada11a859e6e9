// ctest-lock: xserver
// ctest-lock: notify
// The lock state and the after-disconnect lock of the real host against a logind mock of its
// own (a private system bus), so that the mock can be stalled or given a screen locker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/HostFixture.h"
#include "support/PrivateBus.h"
#include "support/XrandrBrightness.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

const std::string kManager = "/org/freedesktop/login1";
const std::string kSession = "/org/freedesktop/login1/session/c1";

class HostLockTest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.startMock("-t logind", "org.freedesktop.login1"));
    ASSERT_TRUE(mock(kManager, "AddSession c1 seat0 0 root true"));
    ASSERT_TRUE(
        mock(kManager, "AddMethod org.freedesktop.login1.Manager Stall d '' 'import time; time.sleep(args[0])'"));
    output = XrandrBrightness::output();
    if (!output.empty()) ASSERT_TRUE(XrandrBrightness::set(output, 1));
  }
  void TearDown() override {
    HostFixture::TearDown();
    if (!output.empty()) XrandrBrightness::set(output, 1);
  }
  bool mock(const std::string& path, const std::string& args) {
    return run(bus.command("gdbus call --system -d org.freedesktop.login1 -o " + path +
                           " -m org.freedesktop.DBus.Mock." + args + " >/dev/null && echo ok"))
        .has_value();
  }
  std::string lockCalls() {
    return run(bus.command("gdbus call --system -d org.freedesktop.login1 -o " + kSession +
                           " -m org.freedesktop.DBus.Mock.GetMethodCalls Lock"))
        .value_or("");
  }
  void startHost() {
    HostFixture::startHost(Json::object(), {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(), "XDG_SESSION_ID=c1"});
  }

  PrivateBus bus{"system"};
  std::string output;  // the RandR output whose brightness the host may turn down
};

struct ByeCase {
  const char* name;
  const char* lockCode;  // what the session's Lock does; empty: only the signal, as logind does
  const char* expected;
  bool dark;  // the screen ends dark
};

// A farewell with "lock" chosen: logind's Lock only asks a screen locker. With none running the
// host sees LockedHint stay false and, Xvfb having no DPMS, turns the screen off by its
// brightness instead of claiming a lock; the log says so and nothing else.
TEST_F(HostLockTest, AfterAByeTheLockIsConfirmedOrTheScreenGoesDark) {
  const ByeCase cases[] = {
      {"no screen locker", "", "ロックできなかったため、明るさを 0 にして画面を消しました", true},
      {"a screen locker locks",
       "self.EmitSignal('', 'Lock', '', []); self.UpdateProperties('', {'LockedHint': dbus.Boolean(True)})",
       "切断したのでこの PC をロックしました", false},
  };
  const char* outcomes[] = {"切断したのでこの PC をロックしました", "ロックできなかったため、画面を眠らせました",
                            "ロックできなかったため、明るさを 0 にして画面を消しました",
                            "ロックできず、画面を消すこともできませんでした"};
  ASSERT_FALSE(output.empty()) << "no RandR output";
  startHost();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mock(kSession, "UpdateProperties org.freedesktop.login1.Session \"{'LockedHint': <false>}\""));
    ASSERT_TRUE(mock(kSession, "ClearCalls"));
    if (*c.lockCode) ASSERT_TRUE(mock(kSession, std::string("AddMethod '' Lock '' '' \"") + c.lockCode + "\""));
    std::string failure;
    // The session's start gives back what an earlier fallback turned off.
    auto s = helloSession(*host, helloJson(HostProcess::code, "テスト端末", "dev-1", {{"afterDisconnect", 0}}),
                          "127.0.0.1", &failure);
    ASSERT_TRUE(s.ok()) << failure << s.ack.dump();
    ASSERT_TRUE(waitUntil([] { return XrandrBrightness::read() > 0.99; }, 20s, 50ms)) << XrandrBrightness::read();
    size_t logBefore = host->log().size();
    s.client->send(MessageType::bye, Bytes{});
    ASSERT_TRUE(waitUntil([&] { return host->log().find(c.expected, logBefore) != std::string::npos; }, 30s, 50ms))
        << host->log().substr(logBefore);
    EXPECT_NE(lockCalls().find("(uint64 "), std::string::npos) << lockCalls();
    if (c.dark) EXPECT_TRUE(waitUntil(XrandrBrightness::dark, 20s, 50ms)) << XrandrBrightness::read();
    else EXPECT_GT(XrandrBrightness::read(), 0.99);
    std::string after = host->log().substr(logBefore);
    for (const char* outcome : outcomes)
      if (std::string(outcome) != c.expected) EXPECT_EQ(after.find(outcome), std::string::npos) << after;
  }
}

// A logind that stops answering for longer than a reading waits: logins with the code, which
// wait for the main thread, go on throughout, and the lock state is kept rather than taken for
// unlocked. (That the main thread is never held up is shown, by ordering, in LogindLockTest; the
// slowest login here is recorded.)
TEST_F(HostLockTest, LoginsAndTheLockStateSurviveASlowLogind) {
  ASSERT_TRUE(mock(kSession, "UpdateProperties org.freedesktop.login1.Session \"{'LockedHint': <true>}\""));
  startHost();
  Process stall({"gdbus", "call", "--system", "-d", "org.freedesktop.login1", "-o", kManager, "-m",
                 "org.freedesktop.login1.Manager.Stall", "8"},
                {"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
  // The stall has begun once logind no longer answers a call of its own.
  ASSERT_TRUE(waitUntil(
      [&] {
        return !run(bus.command("timeout 0.5 gdbus call --system -d org.freedesktop.login1 -o " + kManager +
                                " -m org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && echo ok"))
                    .has_value();
      },
      10s, 10ms));
  int logins = 0;
  std::chrono::steady_clock::duration slowest{};
  while (stall.running()) {
    auto started = std::chrono::steady_clock::now();
    std::string failure;
    auto s = helloSession(*host, helloJson(HostProcess::code), "127.0.0.1", &failure);
    ASSERT_TRUE(s.ok()) << logins << ": " << failure << s.ack.dump();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    ++logins;
  }
  EXPECT_GT(logins, 1);
  RecordProperty("logins_during_stall", std::to_string(logins));
  RecordProperty("slowest_login_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  ASSERT_TRUE(host->waitLog("logind が応答しないため、ロックの状態は前のままとします", 10s)) << host->log();
  EXPECT_EQ(host->log().find("この PC のロックが解除されました"), std::string::npos) << host->log();
}

}  // namespace
