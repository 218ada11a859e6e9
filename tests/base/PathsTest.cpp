#include "base/Paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

using LHTest::ScopedEnv;

TEST(Paths, XdgFoldersAndTheirFallbacks) {
  LHTest::TempHome home;
  const auto& h = home.path();
  EXPECT_TRUE(std::filesystem::equivalent(Paths::home(), h));
  EXPECT_EQ(Paths::configDir(), h / ".config" / "Lumenhaven");
  EXPECT_EQ(Paths::dataDir(), h / ".local/share" / "Lumenhaven");
  EXPECT_EQ(Paths::stateDir(), h / ".local/state" / "Lumenhaven");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/elsewhere/config");
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv state("XDG_STATE_HOME", "relative/state");  // not absolute: ignored, as XDG says
    EXPECT_EQ(Paths::configDir(), std::filesystem::path("/elsewhere/config/Lumenhaven"));
    EXPECT_EQ(Paths::dataDir(), h / ".local/share" / "Lumenhaven");
    EXPECT_EQ(Paths::stateDir(), h / ".local/state" / "Lumenhaven");
  }
}

TEST(Paths, EnsureDirMakesParentsAndGivesTheLastItsMode) {
  LHTest::TempDir dir;
  mode_t old = umask(022);
  auto target = dir / "a" / "b" / "Lumenhaven";
  EXPECT_TRUE(Paths::ensureDir(target, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(LHTest::fileMode(target), 0700u);
  chmod(target.c_str(), 0755);
  EXPECT_TRUE(Paths::ensureDir(target, 0700));
  EXPECT_EQ(LHTest::fileMode(target), 0700u) << "an existing folder is made private again";
  LHTest::writeFile(dir / "file", "x");
  EXPECT_FALSE(Paths::ensureDir(dir / "file" / "sub", 0700));
  umask(old);
}

TEST(Paths, WriteAtomicallyReplacesWithTheModeWhateverTheUmask) {
  LHTest::TempDir dir;
  mode_t old = umask(0);
  auto file = dir / "identity.plist";
  LHTest::writeFile(file, "old content that is longer");
  chmod(file.c_str(), 0666);
  EXPECT_TRUE(Paths::writeAtomically(file, "new", 3, 0600));
  umask(old);
  EXPECT_EQ(LHTest::readFile(file), "new");
  EXPECT_EQ(LHTest::fileMode(file), 0600u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  EXPECT_FALSE(Paths::writeAtomically(dir / "missing" / "f", "x", 1, 0600));
  EXPECT_TRUE(Paths::writeAtomically(dir / "empty", "", 0, 0644));
  EXPECT_EQ(LHTest::readFile(dir / "empty"), "");
}

}  // namespace
