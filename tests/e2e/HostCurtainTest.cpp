// ctest-lock: xserver
// ctest-lock: logind
// ctest-lock: notify
// The curtain of the real host on Xvfb: the session dims the screen through its gamma ramp,
// and the end of the session gives the brightness back, then locks through logind (or, with no
// screen locker, turns the screen off again).
#include <gtest/gtest.h>

#include "support/HostFixture.h"
#include "support/XrandrBrightness.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

const char* kSession = "/org/freedesktop/login1/session/c1";

class HostCurtainTest : public HostFixture {
 protected:
  void SetUp() override {
    if (env("DISPLAY").empty() || env("DBUS_SYSTEM_BUS_ADDRESS").empty() || env("XDG_SESSION_ID").empty())
      GTEST_SKIP() << "needs Xvfb and the logind mock (scripts/with-peers)";
    output = XrandrBrightness::output();
    ASSERT_FALSE(output.empty()) << "no RandR output";
    ASSERT_TRUE(XrandrBrightness::set(output, 1));
    ASSERT_NEAR(brightness(), 1.0, 0.01);
    mock("ClearCalls");
    ASSERT_NO_FATAL_FAILURE(startHost());
  }
  void TearDown() override {
    HostFixture::TearDown();
    if (!output.empty()) XrandrBrightness::set(output, 1);
  }
  static double brightness() { return XrandrBrightness::read(); }
  static std::string mock(const std::string& method, const std::string& args = "") {
    return run("gdbus call --system -d org.freedesktop.login1 -o " + std::string(kSession) +
               " -m org.freedesktop.DBus.Mock." + method + " " + args + " 2>&1")
        .value_or("");
  }
  static bool lockCalled() { return mock("GetMethodCalls", "Lock").find("(uint64 ") != std::string::npos; }

  ClientSession curtainSession() {
    std::string failure;
    auto s = helloSession(*host, helloJson(HostProcess::code, "テスト端末", "dev-1", {{"curtain", true}, {"afterDisconnect", 0}}),
                          "127.0.0.1", &failure);
    EXPECT_TRUE(s.ok()) << failure << s.ack.dump();
    return s;
  }

  std::string output;
};

TEST_F(HostCurtainTest, CurtainDimsAndByeRestoresThenLocks) {
  auto s = curtainSession();
  ASSERT_TRUE(s.client);
  EXPECT_TRUE(waitUntil(XrandrBrightness::dark, 20s, 50ms)) << brightness();
  // X11 has no virtual display: the session goes on with the real screen, dimmed.
  ASSERT_TRUE(s.client->waitFor(MessageType::videoFormat, 30s));
  EXPECT_TRUE(host->waitLog("の明るさを 0 にしました（元 1"));
  EXPECT_FALSE(lockCalled());

  s.client->send(MessageType::bye, Bytes{});
  EXPECT_TRUE(waitUntil([] { return std::abs(brightness() - 1.0) < 0.01; }, 20s, 50ms)) << brightness();
  EXPECT_TRUE(waitUntil(lockCalled, 20s, 50ms)) << mock("GetMethodCalls", "Lock");
  // The mock's Lock only signals, as logind does with no screen locker: nothing locks, and
  // Xvfb has no DPMS, so the screen goes dark by its brightness instead.
  const std::string fallback = "ロックできなかったため、明るさを 0 にして画面を消しました";
  ASSERT_TRUE(host->waitLog(fallback, 20s)) << host->log();
  EXPECT_TRUE(waitUntil(XrandrBrightness::dark, 20s, 50ms)) << brightness();
  std::string log = host->log();
  auto restored = log.find("の明るさを戻しました");
  ASSERT_NE(restored, std::string::npos) << log;
  EXPECT_LT(restored, log.find(fallback));
  EXPECT_EQ(log.find("ロックできなかったため、画面を眠らせました"), std::string::npos) << log;
}

TEST_F(HostCurtainTest, StoppingTheHostGivesTheBrightnessBack) {
  auto s = curtainSession();
  ASSERT_TRUE(waitUntil(XrandrBrightness::dark, 20s, 50ms)) << brightness();
  EXPECT_EQ(host->stop(), 0);
  EXPECT_NEAR(brightness(), 1.0, 0.01);
  EXPECT_FALSE(lockCalled());
}

}  // namespace
