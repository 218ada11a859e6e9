// ctest-lock: xserver
// The real host from the outside: how it keeps the computer and the display awake, how every
// stop signal ends it, and that it serves without a bus, UPower or an X display.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "reachability/UdpSocket.h"
#include "support/HostProcess.h"
#include "support/PowerMocks.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// xrandr's reading of the shared screen's gamma ramp; -1 when it has none.
double brightness() {
  auto out = run("xrandr --verbose --current");
  auto at = out ? out->find("Brightness: ") : std::string::npos;
  // "Brightness: " is twelve characters, so stod starts at the number and stops after it; a failed
  // run also gives -1.
  return at == std::string::npos ? -1 : std::stod(out->substr(at + 12));
}

std::string firstOutput() {
  // The leading space in " connected" keeps "disconnected" lines out; awk prints the first match's
  // name and exits.
  std::string output = run("xrandr --current | awk '/ connected/ {print $1; exit}'").value_or("");
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Whether the process blocks SIGHUP, SIGINT and SIGTERM, as /proc shows it.
bool stopSignalsBlocked(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigBlk:", 0) == 0) {
      // SigBlk is a hex mask in which bit n-1 stands for signal n; substr(7) skips the "SigBlk:"
      // label.
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      unsigned long long wanted = 1ull << (SIGHUP - 1) | 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1);
      return (mask & wanted) == wanted;
    }
  // A process whose status cannot be read, or a status with no SigBlk line, counts as not
  // blocking.
  return false;
}

// The session id c1 matches the login1 session path the lock test changes.
std::vector<std::string> busEnv(const PowerMocks& mocks) {
  return {"DBUS_SYSTEM_BUS_ADDRESS=" + mocks.system.address(), "DBUS_SESSION_BUS_ADDRESS=" + mocks.session.address(),
          "XDG_SESSION_ID=c1"};
}

class HostAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
  }
};

TEST_F(HostAppTest, KeepsTheComputerAwakeOnMainsAndTheDisplayDuringASession) {
  PowerMocks mocks(/*onBattery=*/false);
  ASSERT_TRUE(mocks.ready());
  HostProcess host(Json::object(), busEnv(mocks));
  auto error = host.start();
  ASSERT_FALSE(error) << *error;
  // On mains power, sleep is inhibited from start-up, but the screen saver is left alone until a
  // session begins.
  EXPECT_TRUE(waitUntil([&] { return mocks.sleepInhibited(); }, 10s, 50ms)) << mocks.inhibitors();
  EXPECT_EQ(mocks.screenSaverCount("Inhibit"), 0);

  std::string failure;
  auto s = helloSession(host, helloJson(HostProcess::code), "127.0.0.1", &failure);
  ASSERT_TRUE(s.ok()) << failure << s.ack.dump();
  // A session brings exactly one Inhibit and one user-activity nudge.
  EXPECT_TRUE(waitUntil([&] { return mocks.screenSaverCount("Inhibit") == 1; }, 10s, 50ms));
  EXPECT_EQ(mocks.screenSaverCount("SimulateUserActivity"), 1);

  // The lock monitor's handler makes the server tell the client.
  ASSERT_TRUE(s.client->waitFor(MessageType::hostState, 20s));
  ASSERT_TRUE(run(mocks.system.command(
      "gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1/session/c1 "
      "-m org.freedesktop.DBus.Mock.UpdateProperties org.freedesktop.login1.Session \"{'LockedHint': <true>}\"")));
  bool locked = false;
  // Up to five hostState frames, each waited for up to ten seconds, are read until one says
  // locked; a frame without "locked" counts as false.
  for (int i = 0; i < 5 && !locked; ++i)
    if (auto state = s.client->waitFor(MessageType::hostState, 10s))
      locked = Json::parse(state->payload.begin(), state->payload.end(), nullptr, false).value("locked", false);
  EXPECT_TRUE(locked);

  s.client->send(MessageType::bye, Bytes{});
  // Bye ends the session: the screen saver is uninhibited once, while sleep stays inhibited
  // because the machine is still on mains.
  EXPECT_TRUE(waitUntil([&] { return mocks.screenSaverCount("UnInhibit") == 1; }, 10s, 50ms))
      << mocks.screenSaverCalls("UnInhibit");
  EXPECT_TRUE(mocks.sleepInhibited());

  // Unplugged: the inhibitor goes; plugged in again: it comes back.
  mocks.setOnBattery(true);
  EXPECT_TRUE(waitUntil([&] { return !mocks.sleepInhibited(); }, 10s, 50ms)) << mocks.inhibitors();
  mocks.setOnBattery(false);
  EXPECT_TRUE(waitUntil([&] { return mocks.sleepInhibited(); }, 10s, 50ms)) << mocks.inhibitors();
  EXPECT_EQ(host.stop(), 0) << host.output();
}

TEST_F(HostAppTest, EachStopSignalTakesTheCurtainDownAndKeepsTheHistory) {
  std::string output = firstOutput();
  ASSERT_FALSE(output.empty()) << "no RandR output";
  // Each signal gets a fresh host, and the ramp is set back to 1 first so the restore can be
  // measured.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    // Xvfb starts with an all-zero ramp: give it a real one to come back to.
    ASSERT_TRUE(run("xrandr --output " + output + " --brightness 1"));
    HostProcess host;
    auto error = host.start();
    ASSERT_FALSE(error) << *error;
    std::string failure;
    auto first = helloSession(host, helloJson(HostProcess::code, "一台目", "dev-1", {{"curtain", true}}), "127.0.0.1",
                              &failure);
    ASSERT_TRUE(first.ok()) << failure << first.ack.dump();
    // brightness() >= 0 rules out the -1 of a missing reading, so only a real dimmed ramp passes.
    ASSERT_TRUE(waitUntil([] { return brightness() >= 0 && brightness() < 0.01; }, 20s, 50ms)) << brightness();

    // The answer comes after the entry is recorded; the signal follows at once.
    auto second = helloSession(host, helloJson(HostProcess::code, "二台目", "dev-2", {{"curtain", true}}),
                               "127.0.0.1", &failure);
    ASSERT_TRUE(second.ok()) << failure << second.ack.dump();
    // Stopping with the signal must still exit with 0.
    EXPECT_EQ(host.stop(20s, signal), 0) << host.output();

    EXPECT_NEAR(brightness(), 1.0, 0.01);
    Json history = host.history();
    ASSERT_TRUE(history.is_array()) << history.dump();
    ASSERT_EQ(history.size(), 2u) << history.dump();
    // Both sessions are recorded, newest first: the first entry's device starts with the second
    // name (rfind at 0 tests a prefix).
    EXPECT_EQ(history[0].value("device", "").rfind("二台目", 0), 0u) << history.dump();
    EXPECT_NE(host.log().find("終了します"), std::string::npos);
  }
  run("xrandr --output " + output + " --brightness 1");
}

TEST_F(HostAppTest, AStopSignalDuringStartUpEndsItCleanly) {
  HostProcess host;
  host.launch();
  // The 1 ms poll catches the moment start-up has blocked the stop signals, so SIGHUP lands during
  // start-up.
  ASSERT_TRUE(waitUntil([&] { return stopSignalsBlocked(host.pid()); }, 20s, 1ms));
  EXPECT_EQ(host.stop(20s, SIGHUP), 0) << host.output();
  EXPECT_NE(host.log().find("終了します"), std::string::npos) << host.log();
}

TEST_F(HostAppTest, APortInUseIsShownAndTheRestRunsOn) {
  // Binding "::" takes a port, which the host is then told to use; the empty folder gives the
  // system bus a socket path that does not exist.
  UdpSocket taken("::");
  ASSERT_TRUE(taken.bound());
  TempDir nowhere;
  HostProcess host(Json{{"port", taken.port()}},
                   {"DISPLAY=", "LH_DEBUG=1", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (nowhere / "system").string()});
  host.launch();
  EXPECT_TRUE(host.waitLog("エラー: 待ち受けに失敗: ", 30s)) << host.log() << host.output();
  // The main loop runs on (its one-second tick); nothing listens and nothing was announced.
  EXPECT_TRUE(waitUntil([&] { return host.output().find("stats sent=") != std::string::npos; }, 20s)) << host.output();
  EXPECT_EQ(host.log().find("で待ち受けています"), std::string::npos) << host.log();
  EXPECT_EQ(host.log().find("Bonjour"), std::string::npos) << host.log();
  EXPECT_EQ(host.stop(), 0) << host.output();
}

TEST_F(HostAppTest, ServesWithoutBusUPowerOrDisplay) {
  // A bus with neither UPower nor a screen saver, for the second case below.
  PowerMocks noUPower(/*onBattery=*/std::nullopt, /*screenSaver=*/false);
  ASSERT_TRUE(noUPower.ready());
  TempDir nowhere;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* said;
  };
  // Each case takes one dependency away and names the log line it must produce; a session must
  // still succeed every time.
  const std::vector<Case> cases = {
      {"no bus",
       {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (nowhere / "system").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (nowhere / "session").string()},
       "スリープを止められません"},
      {"a bus without UPower", busEnv(noUPower), "UPower が答えないため"},
      {"no X display", {"DISPLAY="}, "X ディスプレイを開けません"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostProcess host(Json::object(), c.env);
    auto error = host.start();
    ASSERT_FALSE(error) << *error;
    std::string failure;
    auto s = helloSession(host, helloJson(HostProcess::code), "127.0.0.1", &failure);
    EXPECT_TRUE(s.ok()) << failure << s.ack.dump();
    EXPECT_TRUE(host.waitLog(c.said)) << host.log();
    EXPECT_EQ(host.stop(), 0) << host.output();
  }
}

}  // namespace
