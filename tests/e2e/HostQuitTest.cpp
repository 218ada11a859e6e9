// ctest-lock: notify
// ctest-lock: logind
// The real host ended with SIGTERM during a curtained session on an X server of its own that,
// started without -noreset, resets when its last client leaves (as with no desktop around it):
// the screen the curtain darkened is lit after the process has gone, whatever the session chose
// to happen after it (lock, screen off, nothing). And on a server that never resets, what the
// quits keep for that does not pile up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/linux/x11/X11Connection.h"
#include "support/HostProcess.h"
#include "support/PrivateX.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// Xvfb that resets when its last client leaves (no -noreset), on a free display number.
class ResettingX : public PrivateX {
 public:
  ResettingX() : PrivateX("", whenLastClientLeaves) {}
  // xrandr's brightness of the screen (each call is a client that comes and goes); -1 for none.
  double brightness() const {
    auto out = run("DISPLAY=" + display() + " xrandr --verbose --current");
    auto at = out ? out->find("Brightness: ") : std::string::npos;
    return at == std::string::npos ? -1 : std::stod(out->substr(at + 12));
  }
  bool setBrightness(double level) const {
    return run("DISPLAY=" + display() + " xrandr --output screen --brightness " + std::to_string(level)).has_value();
  }
};

class HostQuitTest : public ::testing::TestWithParam<int> {};

TEST_P(HostQuitTest, TheScreenIsLitAfterTheHostEndedDuringACurtainedSession) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  ResettingX x;
  ASSERT_FALSE(x.display().empty()) << "no Xvfb";
  HostProcess host(Json::object(), {"DISPLAY=" + x.display()});
  ASSERT_FALSE(host.start()) << host.log();
  // Set while the host holds the server: alone, xrandr's own leaving would reset it.
  ASSERT_TRUE(x.setBrightness(1));
  ASSERT_NEAR(x.brightness(), 1.0, 0.01);

  std::string failure;
  const Json curtained = {{"curtain", true}, {"afterDisconnect", GetParam()}};
  auto s = helloSession(host, helloJson(HostProcess::code, "テスト端末", "dev-1", curtained), "127.0.0.1", &failure);
  ASSERT_TRUE(s.ok()) << failure << s.ack.dump();
  ASSERT_TRUE(s.client->waitFor(MessageType::videoFormat, 30s));
  ASSERT_TRUE(waitUntil([&] { return x.brightness() < 0.01; }, 20s, 50ms)) << x.brightness();

  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(host.stop(), 0) << host.output();
  const double quitMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count();
  ASSERT_TRUE(host.waitLog("の明るさを戻しました（1.0）", 0ms)) << host.log();
  EXPECT_NEAR(x.brightness(), 1.0, 0.01) << host.log();
  std::printf("[ figures  ] SIGTERM to exit %.0f ms\n", quitMs);
}

// 0 lock, 1 screen off, 2 keep.
INSTANTIATE_TEST_SUITE_P(AfterDisconnect, HostQuitTest, ::testing::Values(0, 1, 2));

// On a server that never resets (-noreset), what each quit keeps would hold a place among its
// clients for ever, and a few hundred quits would fill the table: at most one stays.
TEST(HostQuitOnAServerThatNeverResets, KeepsOneConnectionAtMost) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  PrivateX x;
  ASSERT_FALSE(x.display().empty()) << "no Xvfb";
  for (int i = 0; i < 3; ++i) {
    HostProcess host(Json::object(), {"DISPLAY=" + x.display()});
    ASSERT_FALSE(host.start()) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.output();
    EXPECT_TRUE(host.waitLog("終了で X サーバーがリセットされないようにします", 0ms)) << host.log();
  }
  auto me = X11Connection::open(x.display().c_str());
  ASSERT_TRUE(me);
  // Everyone else's: the keepers', once they have ended.
  auto others = [&] {
    int n = 0;
    for (auto& [pid, count] : x11ClientsByProcess(me->get()).value_or(std::map<uint32_t, int>{}))
      if (pid != uint32_t(getpid())) n += count;
    return n;
  };
  waitUntil([&] { return others() <= 1; }, 5s);
  EXPECT_EQ(others(), 1);
}

}  // namespace
