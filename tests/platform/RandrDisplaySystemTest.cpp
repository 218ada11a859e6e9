// ctest-lock: xserver
#include "platform/linux/x11/RandrDisplaySystem.h"

#include <gtest/gtest.h>

#include "base/MainThread.h"
#include "base/Settings.h"
#include "fakes/ManualMainThread.h"
#include "platform/linux/x11/ScreenSaverIdleTime.h"
#include "streaming/CurtainKeeper.h"
#include "streaming/CurtainLog.h"
#include "support/TestSupport.h"

namespace LH {
namespace {

// Every test runs on the first display RandR lists, and TearDown sets it back to full brightness
// so later tests and runs find the ramp at 1.0.
class RandrDisplaySystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LHTest::env("DISPLAY").empty()) GTEST_SKIP() << "no X server (run under scripts/with-peers)";
    system = std::make_shared<RandrDisplaySystem>();
    ASSERT_TRUE(system->usable());
    auto list = system->displays();
    ASSERT_FALSE(list.empty());
    display = list.front();
  }
  void TearDown() override {
    // `system` stays null when SetUp skipped, so nothing is restored in that case.
    if (system) system->setBrightness(display.id, 1.0f);
  }

  // xrandr's own reading of the ramp.
  static double xrandrBrightness() {
    // Parses the number after the first "Brightness: " (12 characters long); gives -1 when xrandr
    // fails or prints no such field.
    auto out = LHTest::run("xrandr --verbose --current");
    auto at = out ? out->find("Brightness: ") : std::string::npos;
    return at == std::string::npos ? -1 : std::stod(out->substr(at + 12));
  }

  std::shared_ptr<RandrDisplaySystem> system;
  OnlineDisplay display;
};

TEST_F(RandrDisplaySystemTest, ListsTheScreenWithItsBoundsAndModes) {
  EXPECT_TRUE(display.main);
  EXPECT_EQ(display.vendor, 0u);  // no EDID on a virtual framebuffer
  EXPECT_FALSE(display.mirrorsAnother);
  // Equal pixel and logical widths mean the display is not scaled.
  EXPECT_EQ(display.pixelWidth, display.width);
  ASSERT_TRUE(display.currentMode);
  EXPECT_EQ(display.currentMode->width, display.width);
  EXPECT_EQ(display.currentMode->height, display.height);

  // Builds the geometry as xrandr prints it after "connected", for example 1280x720+0+0.
  std::string geometry = std::to_string(display.width) + "x" + std::to_string(display.height) + "+" +
                         std::to_string(display.x) + "+" + std::to_string(display.y);
  auto xrandr = LHTest::run("xrandr --current");
  ASSERT_TRUE(xrandr);
  EXPECT_NE(xrandr->find("connected " + geometry), std::string::npos) << *xrandr;

  auto modes = system->modes(display.id);
  EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [&](const DisplayMode& m) {
    return m.width == display.width && m.height == display.height && m.pixelWidth == m.width;
  }));
}

TEST_F(RandrDisplaySystemTest, BrightnessIsTheGammaRampAndReadsBack) {
  ASSERT_TRUE(system->brightnessAvailable());
  // Covers both ends of the range and moves down as well as up; the tolerance is one step of a
  // 16-bit ramp.
  for (float level : {0.3f, 1.0f, 0.0f, 0.8f}) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(system->setBrightness(display.id, level));
    auto read = system->brightness(display.id);
    ASSERT_TRUE(read);
    EXPECT_NEAR(*read, level, 1.0 / 65535);
  }
  ASSERT_TRUE(system->setBrightness(display.id, 0.3f));
  // xrandr's own reading agrees with the value that was set, within 0.005.
  EXPECT_NEAR(xrandrBrightness(), 0.3, 0.005);
  // An id that no display has gives no brightness, and setting it fails.
  EXPECT_FALSE(system->brightness(0x7fffffff));
  EXPECT_FALSE(system->setBrightness(0x7fffffff, 0.5f));
}

TEST_F(RandrDisplaySystemTest, VirtualDisplaysAndMirroringAreNotAvailable) {
  EXPECT_FALSE(system->virtualDisplaysAvailable());
  EXPECT_EQ(system->createVirtualDisplay(VirtualScreen::descriptor(1280, 720)).display, nullptr);
  EXPECT_EQ(system->mirror({display.id}, 1), std::nullopt);
}

TEST_F(RandrDisplaySystemTest, TheCurtainDimsTheRealScreenAndGivesItBack) {
  LHTest::TempDir dir;
  LHTest::CurtainLog log;
  LHTest::ManualMainThread main;
  Settings settings(dir / "settings.json");
  ASSERT_TRUE(system->setBrightness(display.id, 0.8f));
  auto screen = std::make_shared<VirtualScreen>(system, settings, main);

  // Creating a virtual screen fails here, so the curtain sets the real display to 0 and saves its
  // earlier 0.8 under "dimmedDisplays" as id and b.
  EXPECT_EQ(screen->create(1170, 2532), std::nullopt);
  EXPECT_EQ(log.count("この PC では仮想画面を作れません"), 1u);
  EXPECT_EQ(system->brightness(display.id), 0.0f);
  EXPECT_NEAR(xrandrBrightness(), 0.0, 0.005);
  auto saved = settings.array("dimmedDisplays");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0]["id"], int64_t(display.id));
  EXPECT_NEAR((*saved)[0]["b"].get<double>(), 0.8, 1e-4);

  // Restoring brings back the saved 0.8 and removes the key from the settings.
  screen->restore();
  EXPECT_NEAR(*system->brightness(display.id), 0.8, 1e-4);
  EXPECT_FALSE(settings.value("dimmedDisplays"));
}

TEST_F(RandrDisplaySystemTest, IdleTimeGrowsAndUserActivityResetsIt) {
  ScreenSaverIdleTime idle;
  ASSERT_TRUE(idle.secondsSinceLastInput());
  // Waits for a full second of idle time, so the reset checked below can be told apart from
  // ordinary idle time.
  ASSERT_TRUE(LHTest::waitUntil([&] { return idle.secondsSinceLastInput().value_or(0) >= 1.0; },
                                std::chrono::seconds(10)));
  // Once a second has passed, only the reset can bring the idle time under half a second.
  EXPECT_TRUE(LHTest::waitUntil([&] {
    system->declareUserActivity();
    return idle.secondsSinceLastInput().value_or(1) < 0.5;
  }));
}

TEST_F(RandrDisplaySystemTest, ScreenOffComesBackWhenThePointerMoves) {
  LHTest::TempDir dir;
  LHTest::CurtainLog log;
  LHTest::ManualMainThread main;
  Settings settings(dir / "settings.json");
  ASSERT_TRUE(system->setBrightness(display.id, 0.9f));
  auto screen = std::make_shared<VirtualScreen>(system, settings, main);
  auto keeper = std::make_shared<CurtainKeeper>(
      screen, CurtainKeeper::Platform{nullptr, nullptr, std::make_shared<ScreenSaverIdleTime>(), nullptr}, main,
      main);

  // Turning the screen off sets the brightness to 0 straight away, before the main thread advances
  // at all.
  keeper->performAfterDisconnect(AfterDisconnect::screenOff);
  ASSERT_EQ(system->brightness(display.id), 0.0f);
  main.advance(1.5);
  // Let the real idle time pass a second, so only the pointer below counts as a touch.
  ScreenSaverIdleTime idle;
  ASSERT_TRUE(LHTest::waitUntil([&] { return idle.secondsSinceLastInput().value_or(0) >= 1.2; },
                                std::chrono::seconds(10)));
  main.advance(0.5);
  // The screens are still off, because no input came during the time advanced so far.
  EXPECT_TRUE(keeper->screensOff());

  // Each round is a move and the next tick; a stalled machine may need more than one.
  EXPECT_TRUE(LHTest::waitUntil([&] {
    // Moves the pointer by 5,5, then advances the main thread by half a second.
    LHTest::run("xdotool mousemove_relative 5 5");
    main.advance(0.5);
    return !keeper->screensOff();
  }));
  // The earlier 0.9 comes back, and the log line is written only once.
  EXPECT_NEAR(*system->brightness(display.id), 0.9, 1e-4);
  EXPECT_EQ(log.count("この PC が触られたので、画面の明るさを戻しました"), 1u);
}

TEST_F(RandrDisplaySystemTest, TheSharedCurtainRunsOnTheInstalledMainThreadWithTheX11Backends) {
  LHTest::TempHome home;
  LHTest::CurtainLog log;
  // Installs a queue main thread as the shared one, which the shared curtain runs on.
  MainThread::install(std::make_shared<QueueMainThread>());
  ASSERT_TRUE(system->setBrightness(display.id, 0.6f));
  // Starts as 1, so the expectation below shows the callback really set it to nullopt.
  std::optional<DisplayID> given = 1;
  MainThread::shared().sync([&] {
    CurtainKeeper::shared().ensure(1280, 720, [&](std::optional<DisplayID> id) { given = id; });
  });
  EXPECT_EQ(given, std::nullopt);  // the main display is streamed, dimmed
  EXPECT_EQ(system->brightness(display.id), 0.0f);

  // A replaced main thread is followed by the shared objects.
  MainThread::install(std::make_shared<QueueMainThread>());
  // Posts the release, with keep and no delay, to the newly installed main thread; the wait that
  // follows sees the brightness come back.
  MainThread::shared().sync([] { CurtainKeeper::shared().scheduleRelease(AfterDisconnect::keep, 0); });
  ASSERT_TRUE(LHTest::waitUntil([&] { return system->brightness(display.id) > 0.5f; }));
  EXPECT_NEAR(*system->brightness(display.id), 0.6, 1e-4);
  // The release goes on after the brightness (the virtual screen, the log, the settings): it ends
  // before the home and the log it writes to go away.
  MainThread::shared().sync([] {});
}

}  // namespace
}  // namespace LH
