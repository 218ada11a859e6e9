/*
 * Tests VirtualScreen against a fake display system, a main thread whose clock only moves on
 * advance(), and a settings file in a temporary directory. Creating a virtual display dims the
 * real displays to 0, saves their former levels under "dimmedDisplays" and mirrors them. Mirroring
 * is retried on the main thread's clock. restore() gives the levels back and ends the mirroring.
 * Levels that could not be restored are saved for restoreLeftoverBrightness at the next launch.
 * The tests also check the display descriptor, brightness text and the choice of the Mac's pixel
 * size. CurtainLog captures the log lines the tests compare.
 */
#include "streaming/VirtualScreen.h"

#include <gtest/gtest.h>

#include "base/Settings.h"
#include "fakes/FakeDisplaySystem.h"
#include "fakes/ManualMainThread.h"
#include "streaming/CurtainLog.h"

namespace LH {
namespace {

using LHTest::FakeDisplaySystem;

// Members are built in declaration order: dir exists before settings opens a file in it, and log
// is listening before screen is made.
class VirtualScreenTest : public ::testing::Test {
 protected:
  VirtualScreenTest()
      : settings(dir / "settings.json"),
        system(std::make_shared<FakeDisplaySystem>()),
        screen(std::make_shared<VirtualScreen>(system, settings, main)) {}

  // A new VirtualScreen on the same fake and settings stands for the next launch, which knows only
  // what settings kept.
  std::shared_ptr<VirtualScreen> relaunch() { return std::make_shared<VirtualScreen>(system, settings, main); }

  LHTest::TempDir dir;
  LHTest::CurtainLog log;
  LHTest::ManualMainThread main;
  Settings settings;
  std::shared_ptr<FakeDisplaySystem> system;
  std::shared_ptr<VirtualScreen> screen;
};

struct DescriptorCase {
  int64_t width, height;
  uint32_t pixelsWide, pixelsHigh, modeWidth, modeHeight;
};

// Sizes go up to at least 1280x720 and down to even numbers. The single mode is half of that.
// Example: 1281x721 gives 1280x720 and a 640x360 mode, and 0x0 gives 1280x720. Millimetres assume
// 220 pixels per inch, so 1280 pixels is 147.8 mm.
TEST(VirtualScreenDescriptor, SizesAreAtLeast720pEvenAndHalvedIntoOneHiDPIMode) {
  const DescriptorCase cases[] = {
      {1170, 2532, 1280, 2532, 640, 1266},
      {1281, 721, 1280, 720, 640, 360},
      {3024, 1964, 3024, 1964, 1512, 982},
      {2001, 1501, 2000, 1500, 1000, 750},
      {0, 0, 1280, 720, 640, 360},
  };
  for (auto& c : cases) {
    VirtualDisplayDescriptor d = VirtualScreen::descriptor(c.width, c.height);
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(d.maxPixelsWide, c.pixelsWide);
    EXPECT_EQ(d.maxPixelsHigh, c.pixelsHigh);
    EXPECT_EQ(d.modeWidth, c.modeWidth);
    EXPECT_EQ(d.modeHeight, c.modeHeight);
    EXPECT_DOUBLE_EQ(d.widthMillimetres, double(c.pixelsWide) / 220.0 * 25.4);
    EXPECT_DOUBLE_EQ(d.heightMillimetres, double(c.pixelsHigh) / 220.0 * 25.4);
    EXPECT_EQ(d.name, "Lumenhaven");
    EXPECT_EQ(d.productID, 0x4C48u);
    EXPECT_EQ(d.vendorID, 0x3456u);
    EXPECT_EQ(d.serialNumber, 1u);
    EXPECT_TRUE(d.hiDPI);
    EXPECT_EQ(d.refreshRate, 60);
  }
}

// Whole levels keep a ".0"; the others print no more digits than the float needs.
TEST(VirtualScreenBrightnessText, ShortestTextThatReadsBackAsTheSameFloat) {
  EXPECT_EQ(brightnessText(0.75f), "0.75");
  EXPECT_EQ(brightnessText(1.0f), "1.0");
  EXPECT_EQ(brightnessText(0.0f), "0.0");
  EXPECT_EQ(brightnessText(0.005f), "0.005");
  EXPECT_EQ(brightnessText(0.8f), "0.8");
}

// Screen 3 refuses the write, so it keeps 0.6 and is not saved, yet it is still mirrored. The fake
// hands out id 100 for the first virtual display. The width 1170 is raised to 1280, as the log
// shows.
TEST_F(VirtualScreenTest, CreateDimsRecordsAndMirrorsTheRealDisplays) {
  system->addScreen(1, 0.75f);
  system->addScreen(2, 0.005f);  // too dark to go back to: remembered as 0.5
  system->addScreen(3, 0.6f).refuseWrite = true;

  std::optional<DisplayID> id = screen->create(1170, 2532);

  ASSERT_EQ(id, 100u);
  EXPECT_EQ(screen->displayID(), 100u);
  EXPECT_EQ(system->screen(1)->brightness, 0.0f);
  EXPECT_EQ(system->screen(2)->brightness, 0.0f);
  EXPECT_EQ(system->screen(3)->brightness, 0.6f);
  EXPECT_EQ(system->userActivityCalls, 1);
  EXPECT_EQ(settings.array("dimmedDisplays"),
            Json::parse(R"([{"id":1,"b":0.75},{"id":2,"b":0.5}])"));
  // Every real display is mirrored, dimmed or not; the virtual one is not among them.
  ASSERT_EQ(system->mirrorCalls.size(), 1u);
  EXPECT_EQ(system->mirrorCalls[0], (std::vector<DisplayID>{1, 2, 3}));
  EXPECT_TRUE(screen->mirrored());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "仮想画面を作りました id=100 1280x2532",
                             "画面 1 の明るさを 0 にしました（元 0.75）",
                             "画面 2 の明るさを 0 にしました（元 0.005）",
                             "本物の画面を仮想画面のミラーにしました（1回目）",
                         }));

  // Display 2 gets back the remembered 0.5, not its original 0.005.
  screen->restore();
  EXPECT_EQ(system->screen(1)->brightness, 0.75f);
  EXPECT_EQ(system->screen(2)->brightness, 0.5f);
  EXPECT_FALSE(settings.value("dimmedDisplays"));
  EXPECT_FALSE(screen->mirrored());
  EXPECT_EQ(system->restoreConfigurationCalls, 1);
  auto lines = log.lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), (std::vector<std::string>{
                                                                        "画面 1 の明るさを戻しました（0.75）",
                                                                        "画面 2 の明るさを戻しました（0.5）",
                                                                        "ミラーを解除しました",
                                                                    }));
  // restore() leaves the display itself to the curtain keeper.
  EXPECT_TRUE(screen->hasDisplay());
}

// Ids go 100 then 101. Only 101 is still live, and the first session's dimming was undone before
// the second one read the levels.
TEST_F(VirtualScreenTest, CreatingAgainRestoresAndRemovesTheOldDisplayFirst) {
  system->addScreen(1, 0.8f);
  ASSERT_EQ(screen->create(1280, 720), 100u);
  ASSERT_EQ(screen->create(1600, 900), 101u);

  EXPECT_EQ(system->liveVirtual, (std::set<DisplayID>{101}));
  // The second dimming read the restored level, not the 0 of the first.
  EXPECT_EQ(screen->dimmed().size(), 1u);
  EXPECT_EQ(screen->dimmed()[0].brightness, 0.8f);
  EXPECT_EQ(log.count("仮想画面を消しました"), 1u);
  EXPECT_EQ(log.count("画面 1 の明るさを戻しました（0.8）"), 1u);
}

// Each case gets its own fake and log so its lines stand alone. A failed creation leaves the real
// display at 0.8. The last two calls use sizes outside the accepted range: a negative width and a
// height of 2^33.
TEST_F(VirtualScreenTest, FailedCreationsLogTheirCauseAndLeaveNoDisplay) {
  struct Case {
    std::function<void(FakeDisplaySystem&)> setup;
    std::string line;
  };
  const Case cases[] = {
      {[](FakeDisplaySystem& s) { s.failCreations = 1; }, "仮想画面を作れませんでした（作成に失敗）"},
      {[](FakeDisplaySystem& s) { s.failSettings = true; }, "仮想画面を作れませんでした"},
  };
  for (auto& c : cases) {
    LHTest::CurtainLog caseLog;
    auto fake = std::make_shared<FakeDisplaySystem>();
    fake->addScreen(1, 0.8f);
    c.setup(*fake);
    auto vs = std::make_shared<VirtualScreen>(fake, settings, main);
    EXPECT_EQ(vs->create(1280, 720), std::nullopt);
    EXPECT_EQ(caseLog.lines(), std::vector<std::string>{c.line});
    EXPECT_TRUE(fake->liveVirtual.empty());
    EXPECT_EQ(fake->screen(1)->brightness, 0.8f);
  }
  EXPECT_EQ(screen->create(-1, 720), std::nullopt);
  EXPECT_EQ(screen->create(1280, int64_t(1) << 33), std::nullopt);
}

// 0.8999999761581421 is the float 0.9 stored as a double. On the second create the display reads
// 0, so the saved level is kept rather than overwritten, and the dimming line appears only once.
TEST_F(VirtualScreenTest, WithoutVirtualDisplaysTheRealDisplaysAreStillDimmedOnce) {
  system->canMakeVirtual = false;
  system->addScreen(1, 0.9f);

  EXPECT_EQ(screen->create(1280, 720), std::nullopt);
  EXPECT_EQ(system->screen(1)->brightness, 0.0f);
  EXPECT_EQ(settings.array("dimmedDisplays"), Json::parse(R"([{"id":1,"b":0.8999999761581421}])"));
  EXPECT_TRUE(system->mirrorCalls.empty());

  // A second session keeps the level remembered first (the display now reads 0).
  EXPECT_EQ(screen->create(1280, 720), std::nullopt);
  EXPECT_EQ(screen->dimmed()[0].brightness, 0.9f);
  EXPECT_EQ(log.count("この PC では仮想画面を作れません"), 2u);
  EXPECT_EQ(log.count("画面 1 の明るさを 0 にしました（元 0.9）"), 1u);

  screen->restore();
  EXPECT_EQ(system->screen(1)->brightness, 0.9f);
  EXPECT_FALSE(settings.value("dimmedDisplays"));
}

// The fixture's fake has no real display, so nothing is dimmed, saved or mirrored, and no user
// activity is reported.
TEST_F(VirtualScreenTest, NoRealDisplayMeansNothingDimmedRecordedOrMirrored) {
  ASSERT_EQ(screen->create(1280, 720), 100u);
  EXPECT_FALSE(settings.value("dimmedDisplays"));
  EXPECT_TRUE(system->mirrorCalls.empty());
  EXPECT_EQ(system->userActivityCalls, 0);
}

// One try at create and eight more at 0.5, 1.0 … 4.0 seconds. After 4.0 seconds there are nine
// calls, no timer stays pending, and only the final failure is logged.
TEST_F(VirtualScreenTest, MirroringIsTriedNineTimesHalfASecondApart) {
  system->addScreen(1, 0.8f);
  system->mirrorStatuses.assign(9, -5);
  ASSERT_TRUE(screen->create(1280, 720));
  EXPECT_EQ(system->mirrorCalls.size(), 1u);
  main.advance(0.49);
  EXPECT_EQ(system->mirrorCalls.size(), 1u);
  main.advance(0.01);
  EXPECT_EQ(system->mirrorCalls.size(), 2u);
  main.advance(3.5);
  EXPECT_EQ(system->mirrorCalls.size(), 9u);
  main.advance(10);
  EXPECT_EQ(system->mirrorCalls.size(), 9u);
  EXPECT_FALSE(screen->mirrored());
  EXPECT_EQ(log.count("ミラーにできませんでした（-5）"), 1u);
  EXPECT_EQ(main.pending(), 0u);
}

// The first two tries return 1001 and the third succeeds at 1.0 seconds. The log names that third
// try.
TEST_F(VirtualScreenTest, MirroringThatSucceedsOnALaterTryCountsTheTry) {
  system->addScreen(1, 0.8f);
  system->mirrorStatuses.assign(2, 1001);
  ASSERT_TRUE(screen->create(1280, 720));
  main.advance(1.0);
  EXPECT_TRUE(screen->mirrored());
  EXPECT_EQ(log.count("本物の画面を仮想画面のミラーにしました（3回目）"), 1u);
}

// Only the creation and dimming lines are logged; no retry is scheduled.
TEST_F(VirtualScreenTest, MirroringStopsQuietlyWhenNoConfigurationCanBegin) {
  system->addScreen(1, 0.8f);
  system->beginFails = true;
  ASSERT_TRUE(screen->create(1280, 720));
  main.advance(10);
  EXPECT_FALSE(screen->mirrored());
  EXPECT_EQ(main.pending(), 0u);
  EXPECT_EQ(log.lines().size(), 2u);  // made, dimmed
}

// Restoring and dropping the display cancels the retries still queued, leaving only the first
// call.
TEST_F(VirtualScreenTest, PendingMirrorRetriesStopWhenTheDisplayIsGone) {
  system->addScreen(1, 0.8f);
  system->mirrorStatuses.assign(9, -5);
  ASSERT_TRUE(screen->create(1280, 720));
  screen->restore();
  screen->dropDisplay();
  main.advance(10);
  EXPECT_EQ(system->mirrorCalls.size(), 1u);
}

// An empty saved list is removed without any log line.
TEST_F(VirtualScreenTest, RestoreWithNothingDimmedRemovesTheKeyQuietly) {
  settings.set("dimmedDisplays", Json::array());
  screen->restore();
  EXPECT_FALSE(settings.value("dimmedDisplays"));
  EXPECT_TRUE(log.lines().empty());
}

// The entry without "b" is skipped. Id 4294967297 is 2^32 + 1: cut to 32 bits it would be display
// 1, and brightnessSets would then hold two writes. The key is removed even though entries were
// skipped.
TEST_F(VirtualScreenTest, LeftoverBrightnessIsReplayedAtLaunch) {
  system->addScreen(1, 0.0f);
  system->addScreen(2, 0.0f);
  settings.set("dimmedDisplays", Json::parse(R"([{"id": 1, "b": 0.8}, {"id": 2}, {"id": 4294967297, "b": 0.5}])"));

  screen->restoreLeftoverBrightness();

  EXPECT_EQ(system->screen(1)->brightness, 0.8f);
  EXPECT_EQ(system->screen(2)->brightness, 0.0f);
  EXPECT_EQ(system->brightnessSets.size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"前回の終了時に戻せなかった明るさを戻しました（画面 1）"});
  EXPECT_FALSE(settings.value("dimmedDisplays"));
}

// An object, an array holding a non-object, or a string is kept exactly as saved, and nothing is
// written to any display.
TEST_F(VirtualScreenTest, LeftoverBrightnessOfAnotherShapeIsLeftInPlace) {
  system->addScreen(1, 0.0f);
  for (const char* saved : {R"({"id": 1, "b": 0.8})", R"([{"id": 1, "b": 0.8}, 3])", R"("x")"}) {
    settings.set("dimmedDisplays", Json::parse(saved));
    screen->restoreLeftoverBrightness();
    EXPECT_EQ(settings.value("dimmedDisplays"), Json::parse(saved));
  }
  EXPECT_TRUE(system->brightnessSets.empty());
}

// Only the refused display stays saved, as the double form of 0.6f. No "restored" line is logged
// for it.
TEST_F(VirtualScreenTest, ABrightnessThatCannotBeRestoredStaysForTheNextLaunch) {
  system->addScreen(1, 0.7f);
  system->addScreen(2, 0.6f);
  ASSERT_TRUE(screen->create(1280, 720));
  system->screen(2)->refuseWrite = true;

  screen->restore();

  EXPECT_EQ(system->screen(1)->brightness, 0.7f);
  EXPECT_EQ(settings.array("dimmedDisplays"), Json::parse(R"([{"id":2,"b":0.6000000238418579}])"));
  EXPECT_EQ(log.count("画面 2 の明るさを戻せませんでした（次の起動時にもう一度戻します）"), 1u);
  EXPECT_EQ(log.count("画面 2 の明るさを戻しました（0.6）"), 0u);

  // Still refused at the next launch: kept again. Then accepted: given back and forgotten.
  relaunch()->restoreLeftoverBrightness();
  EXPECT_TRUE(settings.value("dimmedDisplays"));
  system->screen(2)->refuseWrite = false;
  relaunch()->restoreLeftoverBrightness();
  EXPECT_EQ(system->screen(2)->brightness, 0.6f);
  EXPECT_FALSE(settings.value("dimmedDisplays"));
  EXPECT_EQ(log.count("前回の終了時に戻せなかった明るさを戻しました（画面 2）"), 1u);
}

// External display 7 is added before the built-in display 1, so the choice cannot rest on order.
class VirtualScreenMacPixelSizeTest : public VirtualScreenTest {
 protected:
  void SetUp() override {
    system->addScreen(7, 1.0f);  // an external display first
    auto& builtIn = system->addScreen(1, 1.0f, true);
    builtIn.modes = {{1024, 665, 1024, 665, true}, {1512, 982, 3024, 1964, false}, {1512, 982, 3024, 1964, true}};
  }
  // Sets a current mode whose pixel size is twice its point size.
  void currentMode(int64_t w, int64_t h) { system->screen(1)->display.currentMode = DisplayMode{w, h, 2 * w, 2 * h}; }
};

// 1512x982 doubles to 3024x1964, and that size is also saved to settings.
TEST_F(VirtualScreenMacPixelSizeTest, TheBuiltInDisplaysModeTimesTwoIsTakenAndSaved) {
  currentMode(1512, 982);
  EXPECT_EQ(screen->nativeHiDPISize(1), (PixelSize{3024, 1964}));
  EXPECT_EQ(screen->macPixelSize(), (PixelSize{3024, 1964}));
  EXPECT_EQ(settings.array("macPixelSize"), Json::parse("[3024, 1964]"));
}

// 1024 × 2 = 2048 is below four fifths of 3024 (2419.2), so the current mode is not used. In turn:
// native without a cache or saved size, saved on a fresh launch, and a cached good size ahead of a
// saved one.
TEST_F(VirtualScreenMacPixelSizeTest, AModeBelowFourFifthsOfNativeFallsBackToCacheThenSavedThenNative) {
  currentMode(1024, 665);  // 2048 < 2419
  EXPECT_EQ(screen->macPixelSize(), (PixelSize{3024, 1964}));  // native

  settings.set("macPixelSize", Json::parse("[2880, 1800]"));
  EXPECT_EQ(relaunch()->macPixelSize(), (PixelSize{2880, 1800}));  // saved

  currentMode(1512, 982);
  auto vs = relaunch();
  EXPECT_EQ(vs->macPixelSize(), (PixelSize{3024, 1964}));
  currentMode(1024, 665);
  settings.set("macPixelSize", Json::parse("[2880, 1800]"));
  EXPECT_EQ(vs->macPixelSize(), (PixelSize{3024, 1964}));  // cache
}

// With no modes listed, 640x400 doubles to 1280x800.
TEST_F(VirtualScreenMacPixelSizeTest, WithoutNativeModeAnyModeCounts) {
  system->screen(1)->modes.clear();
  currentMode(640, 400);
  EXPECT_EQ(screen->macPixelSize(), (PixelSize{1280, 800}));
}

// Once the virtual display exists, a changed mode no longer changes the answer.
TEST_F(VirtualScreenMacPixelSizeTest, WhileAVirtualDisplayExistsTheCacheAnswers) {
  currentMode(1512, 982);
  ASSERT_EQ(screen->macPixelSize(), (PixelSize{3024, 1964}));
  ASSERT_TRUE(screen->create(3024, 1964));
  currentMode(1280, 800);
  EXPECT_EQ(screen->macPixelSize(), (PixelSize{3024, 1964}));
}

// The fixture has no displays, so only the saved size can answer. A size is taken only as exactly
// two whole numbers.
TEST_F(VirtualScreenTest, MacPixelSizeWithNoCandidateGivesTheSavedSize) {
  EXPECT_EQ(screen->macPixelSize(), std::nullopt);
  settings.set("macPixelSize", Json::parse("[2000, 1000]"));
  EXPECT_EQ(screen->macPixelSize(), (PixelSize{2000, 1000}));
  for (const char* bad : {"[2000]", "[2000, 1000.5]", "[1, 2, 3]", "{}"}) {
    settings.set("macPixelSize", Json::parse(bad));
    EXPECT_EQ(screen->savedMacPixelSize(), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace LH
