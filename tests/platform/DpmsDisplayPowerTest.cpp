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

TEST_F(DpmsDisplayPowerTest, TheFallbackOfTheActionsReachesIt) {
  LHTest::TempDir dir;
  LHTest::ManualMainThread main;
  Settings settings(dir / "settings.json");
  auto system = std::make_shared<LHTest::FakeDisplaySystem>();
  system->addScreen(1, 0.8f).refuseWrite = true;
  auto screen = std::make_shared<VirtualScreen>(system, settings, main);
  auto keeper = std::make_shared<CurtainKeeper>(
      screen, CurtainKeeper::Platform{nullptr, std::make_shared<DpmsDisplayPower>(), nullptr, nullptr}, main, main);

  keeper->performAfterDisconnect(AfterDisconnect::screenOff);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{noDpms, "明るさを変えられないため、画面を眠らせました"}));
}

}  // namespace
}  // namespace LH
