// The X11 permission probe and the X screen saver behind the display assertion, each on an X
// server of its own (so no lock on the shared one).
#include "platform/linux/x11/X11Permissions.h"

#include <unistd.h>
#include <xcb/screensaver.h>

#include <gtest/gtest.h>

#include "base/Log.h"
#include "platform/linux/dbus/LinuxPowerAssertions.h"
#include "platform/linux/x11/X11Connection.h"
#include "support/ScopedEnv.h"
#include "support/PrivateX.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

std::string logText(const TempHome& home) {
  Log::flush();
  auto file = home.path() / "host.log";
  return std::filesystem::exists(file) ? readFile(file) : std::string();
}

TEST(X11PermissionsTest, ScreenAndInputFollowTheServer) {
  TempHome home;
  Log::setFile(home.path() / "host.log");
  struct Case {
    const char* name;
    std::string args;
    Permissions::State state;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"a full server", "", {true, true}, nullptr},
      {"no XTEST", "-extension XTEST", {true, false}, "入力を送れません（X サーバーに XTEST がありません）"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateX x(c.args);
    ASSERT_FALSE(x.display().empty());
    ScopedEnv display("DISPLAY", x.display());
    X11Permissions permissions;
    EXPECT_EQ(permissions.check(), c.state);
    EXPECT_EQ(permissions.probe(), c.state);
    if (c.said) EXPECT_NE(logText(home).find(c.said), std::string::npos) << logText(home);

    // The server goes away: the kept connection says so, without a new one each check.
    x.stop();
    EXPECT_EQ(permissions.check(), Permissions::State{});
    // A fresh connection finds nobody. (The stopped server's number may already serve another
    // test's server, so the probe is pointed at a number none takes.)
    ScopedEnv gone("DISPLAY", ":65535");
    EXPECT_EQ(permissions.probe(), Permissions::State{});
    EXPECT_NE(logText(home).find("X ディスプレイを開けません"), std::string::npos);
  }
  ScopedEnv none("DISPLAY", std::nullopt);
  X11Permissions permissions;
  EXPECT_EQ(permissions.check(), Permissions::State{});
}

// Seconds since the last input, as the server counts them.
double idleSeconds(const X11Connection& x) {
  auto* info = xcb_screensaver_query_info_reply(x.get(), xcb_screensaver_query_info(x.get(), x.root()), nullptr);
  double idle = info ? info->ms_since_user_input / 1000.0 : -1;
  std::free(info);
  return idle;
}

TEST(X11ScreenSaverTest, WithoutTheScreenSaverServiceTheXServerKeepsTheDisplayAwake) {
  TempHome home;
  Log::setFile(home.path() / "host.log");
  PrivateX x;
  ASSERT_FALSE(x.display().empty());
  ScopedEnv display("DISPLAY", x.display());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
  auto reader = X11Connection::open();
  ASSERT_TRUE(reader);

  LinuxPowerAssertions assertions;
  uint32_t id = assertions.create(PowerAssertions::Kind::preventDisplaySleep, "Lumenhaven 接続中");
  EXPECT_NE(id, 0u);
  EXPECT_NE(logText(home).find("org.freedesktop.ScreenSaver が答えないため、X のスクリーンセーバーを止めます"),
            std::string::npos);

  // User activity resets the server's idle time.
  ASSERT_TRUE(waitUntil([&] { return idleSeconds(*reader) >= 0.3; }, 10s));
  double before = idleSeconds(*reader);
  assertions.declareUserActivity("Lumenhaven 接続");
  EXPECT_LT(idleSeconds(*reader), before);
  assertions.release(id);

  // No X server either: nothing is held, and that is said once.
  x.stop();
  ScopedEnv noDisplay("DISPLAY", std::nullopt);
  LinuxPowerAssertions none;
  EXPECT_EQ(none.create(PowerAssertions::Kind::preventDisplaySleep, "Lumenhaven 接続中"), 0u);
  EXPECT_EQ(none.create(PowerAssertions::Kind::preventDisplaySleep, "Lumenhaven 接続中"), 0u);
  std::string log = logText(home);
  size_t first = log.find("画面の消灯を止められません（X ディスプレイを開けません）");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("画面の消灯を止められません", first + 1), std::string::npos);
}

}  // namespace
