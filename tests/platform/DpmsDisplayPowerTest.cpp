// ctest-lock: xserver
#include "platform/linux/x11/DpmsDisplayPower.h"

#include <gtest/gtest.h>

#include "base/Settings.h"
#include "fakes/FakeDisplaySystem.h"
#include "fakes/ManualMainThread.h"
#include "streaming/CurtainKeeper.h"
#include "streaming/CurtainLog.h"
#include "support/TestSupport.h"

namespace LH {
namespace {

constexpr const char* noDpms = "X サーバーに DPMS がないため、画面を眠らせられません";

class DpmsDisplayPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LHTest::env("DISPLAY").empty()) GTEST_SKIP() << "no X server (run under scripts/with-peers)";
    auto info = LHTest::run("xdpyinfo -queryExtensions");
    if (!info || info->find("DPMS") != std::string::npos) GTEST_SKIP() << "this X server has DPMS";
  }
  LHTest::CurtainLog log;
};

TEST_F(DpmsDisplayPowerTest, WithoutDpmsTheSleepFailsAndSaysSoOnce) {
  DpmsDisplayPower power;
  EXPECT_FALSE(power.sleepDisplaysNow());
  EXPECT_FALSE(power.sleepDisplaysNow());
  EXPECT_EQ(log.count(noDpms), 1u);
  // Nothing sleeps and no setting was changed, so there is nothing to give back.
  EXPECT_FALSE(power.displaysAsleep());
  power.restoreSetting();
  EXPECT_EQ(log.count(noDpms), 1u);
}

struct FallbackCase {
  AfterDisconnect action;
  bool brightnessWorks;
  const char* line;
};

// Without DPMS the actions' display sleep fails: the lock's fallback turns to the brightness,
// and where that is refused too the log says nothing was turned off.
TEST_F(DpmsDisplayPowerTest, TheFallbackOfTheActionsReachesIt) {
  const FallbackCase cases[] = {
      {AfterDisconnect::screenOff, false, "明るさを変えられず、画面を眠らせることもできませんでした"},
      {AfterDisconnect::lock, true, "ロックできなかったため、明るさを 0 にして画面を消しました"},
      {AfterDisconnect::lock, false, "ロックできず、画面を消すこともできませんでした"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    LHTest::CurtainLog caseLog;
    LHTest::TempDir dir;
    LHTest::ManualMainThread main;
    Settings settings(dir / "settings.json");
    auto system = std::make_shared<LHTest::FakeDisplaySystem>();
    system->addScreen(1, 0.8f).refuseWrite = !c.brightnessWorks;
    auto screen = std::make_shared<VirtualScreen>(system, settings, main);
    auto keeper = std::make_shared<CurtainKeeper>(
        screen, CurtainKeeper::Platform{nullptr, std::make_shared<DpmsDisplayPower>(), nullptr, nullptr}, main, main);

    keeper->performAfterDisconnect(c.action);
    main.drain();  // no locker: the lock fails on the next turn
    EXPECT_EQ(caseLog.lines(), (std::vector<std::string>{noDpms, c.line}));
    EXPECT_EQ(system->screen(1)->brightness, c.brightnessWorks ? 0.0f : 0.8f);
  }
}

}  // namespace
}  // namespace LH
