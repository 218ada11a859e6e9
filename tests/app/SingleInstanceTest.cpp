// The per-user lock and the second start's request, in one process: two claims stand for two
// starts (flock counts each opened lock file on its own).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <future>

#include "app/SingleInstance.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;
using Claim = SingleInstance::Claim;

namespace {

struct Case {
  const char* name;
  bool runtimeDir;           // XDG_RUNTIME_DIR names a folder; else unset
  bool sameSettingsFolder;   // the second start has the first one's settings folder
  Claim second;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SingleInstanceTest : public ::testing::TestWithParam<Case> {};

TEST_P(SingleInstanceTest, ASecondStartOfTheSameUserFindsTheFirst) {
  const Case& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir / "run");
  ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir ? std::optional((dir / "run").string()) : std::nullopt);
  ScopedEnv state("XDG_STATE_HOME", (dir / "state").string());
  std::optional<ScopedEnv> config;
  config.emplace("XDG_CONFIG_HOME", (dir / "config-1").string());
  auto first = SingleInstance::claim();
  EXPECT_EQ(first->state(), Claim::first);
  if (!c.sameSettingsFolder) config.emplace("XDG_CONFIG_HOME", (dir / "config-2").string());
  EXPECT_EQ(SingleInstance::claim()->state(), c.second);
  // Once the first has gone, the next start is the first again.
  first.reset();
  EXPECT_EQ(SingleInstance::claim()->state(), Claim::first);
  const auto folder = SingleInstance::basePath().parent_path();
  EXPECT_EQ(folder, c.runtimeDir ? dir / "run" : dir / "state" / "Lumenhaven");
}

INSTANTIATE_TEST_SUITE_P(Starts, SingleInstanceTest,
                         ::testing::Values(Case{"SameUser", true, true, Claim::second},
                                           Case{"OtherSettingsFolder", true, false, Claim::first},
                                           Case{"NoRuntimeFolder", false, true, Claim::second},
                                           Case{"NoRuntimeFolderOtherSettings", false, false, Claim::first}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SingleInstanceServe, TheSecondStartsRequestShowsTheFirstsWindow) {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  // A socket left by a host that was killed does not stand in the way.
  writeFile(SingleInstance::basePath().string() + ".sock", "");
  auto first = SingleInstance::claim();
  ASSERT_EQ(first->state(), Claim::first);
  int shown = 0;
  first->serve([&] { ++shown; });

  auto second = SingleInstance::claim();
  ASSERT_EQ(second->state(), Claim::second);
  auto answered = std::async(std::launch::async, [&] { return second->askToShow(std::chrono::seconds(5)); });
  while (answered.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(shown, 1);

  // With the first gone, nobody answers: the wait is bounded.
  first.reset();
  EXPECT_FALSE(second->askToShow(std::chrono::milliseconds(300)));
}

}  // namespace
