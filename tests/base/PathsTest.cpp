/*
 * Tests Paths. It checks the XDG folder rules: absolute variables are used, unset or relative ones
 * fall back to the home folder, and Lumenhaven is appended. ensureDir creates parents and sets the
 * final folder's mode. writeAtomically replaces a file whole with a fixed mode, leaves no
 * temporary file behind, and can keep the file it replaced as a backup. removeInterruptedWrites
 * deletes only unlocked regular files whose names end in a dot, 12 lowercase hex digits and
 * ".tmp". writeFailure gives messages for errno values.
 */
#include "base/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

using LHTest::ScopedEnv;

TEST(Paths, XdgFoldersAndTheirFallbacks) {
  LHTest::TempHome home;
  const auto& h = home.path();
  // Compared with equivalent rather than ==, since the same folder may be reached through a
  // different spelling.
  EXPECT_TRUE(std::filesystem::equivalent(Paths::home(), h));
  EXPECT_EQ(Paths::configDir(), h / ".config" / "Lumenhaven");
  EXPECT_EQ(Paths::dataDir(), h / ".local/share" / "Lumenhaven");
  EXPECT_EQ(Paths::stateDir(), h / ".local/state" / "Lumenhaven");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/elsewhere/config");
    // nullopt unsets the variable for the scope, so the data folder falls back to the home folder.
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
  // Loosened by hand so the next call has to tighten an existing folder.
  chmod(target.c_str(), 0755);
  EXPECT_TRUE(Paths::ensureDir(target, 0700));
  EXPECT_EQ(LHTest::fileMode(target), 0700u) << "an existing folder is made private again";
  LHTest::writeFile(dir / "file", "x");
  // A regular file in the path makes creation fail, and ensureDir reports false.
  EXPECT_FALSE(Paths::ensureDir(dir / "file" / "sub", 0700));
  umask(old);
}

TEST(Paths, WriteAtomicallyReplacesWithTheModeWhateverTheUmask) {
  LHTest::TempDir dir;
  // With umask 0, a mode taken from the umask or kept from the old file would leave 0666, so 0600
  // shows the mode is set explicitly.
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
  // Only the target remains: no temporary file is left beside it.
  EXPECT_EQ(entries, 1u);

  // A missing parent folder is not created, and the write fails.
  EXPECT_FALSE(Paths::writeAtomically(dir / "missing" / "f", "x", 1, 0600));
  EXPECT_TRUE(Paths::writeAtomically(dir / "empty", "", 0, 0644));
  EXPECT_EQ(LHTest::readFile(dir / "empty"), "");
}

TEST(Paths, WriteAtomicallyKeepsThePredecessorWhenAsked) {
  LHTest::TempDir dir;
  auto file = dir / "settings.json", previous = dir / "settings.json.bak";
  ASSERT_TRUE(Paths::writeAtomically(file, "one", 3, 0600, previous));
  // The first write has no predecessor, so no backup is made.
  EXPECT_FALSE(std::filesystem::exists(previous)) << "nothing was replaced";
  ASSERT_TRUE(Paths::writeAtomically(file, "two", 3, 0600, previous));
  ASSERT_TRUE(Paths::writeAtomically(file, "three", 5, 0600, previous));
  EXPECT_EQ(LHTest::readFile(file), "three");
  // The backup holds the content immediately before the last write, with the same private mode.
  EXPECT_EQ(LHTest::readFile(previous), "two");
  EXPECT_EQ(LHTest::fileMode(previous), 0600u);
}

// What a crash in the middle of a write leaves is removed at the next start; nothing else is.
TEST(Paths, RemoveInterruptedWritesTakesOnlyOurLeftTemporaryFiles) {
  LHTest::TempDir dir;
  struct Case {
    std::string name;
    bool held;  // a write under way holds it
    bool removed;
  };
  // Only the first two names match the pattern and are unlocked. The others are kept because of an
  // extra suffix, uppercase hex, too few digits, no hex part, or a lock.
  const std::vector<Case> cases = {
      {"history.json.0a1b2c3d4e5f.tmp", false, true},
      {"settings.json.bak.ffffffffffff.tmp", false, true},
      {"history.json.0a1b2c3d4e5f.tmp.keep", false, false},
      {"history.json.0A1B2C3D4E5F.tmp", false, false},
      {"history.json.0a1b2c.tmp", false, false},
      {"notes.tmp", false, false},
      {"history.json", false, false},
      {"settings.json.bad", false, false},
      {"host.log.aaaaaaaaaaaa.tmp", true, false},
  };
  std::vector<int> held;
  for (auto& c : cases) {
    LHTest::writeFile(dir / c.name, "x");
    if (!c.held) continue;
    // A separate open file description holds the flock, so the held file counts as a write still
    // under way.
    int fd = open((dir / c.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  std::filesystem::create_directory(dir / "folder.0a1b2c3d4e5f.tmp");
  // Two files go. The matching folder stays because only regular files are removed.
  EXPECT_EQ(Paths::removeInterruptedWrites(dir.path()), 2u);
  for (auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.0a1b2c3d4e5f.tmp"));
  for (int fd : held) close(fd);
  // Closing the descriptor releases the lock, so the remaining temporary file is now removed.
  EXPECT_EQ(Paths::removeInterruptedWrites(dir.path()), 1u) << "once its write has ended";
  // A missing folder is not an error; nothing is removed.
  EXPECT_EQ(Paths::removeInterruptedWrites(dir / "missing"), 0u);
}

TEST(Paths, WriteFailuresSayWhyInWords) {
  EXPECT_EQ(Paths::writeFailure(ENOSPC), "ディスクがいっぱいです");
  EXPECT_EQ(Paths::writeFailure(EROFS), "書き込みできない場所です");
  EXPECT_EQ(Paths::writeFailure(EACCES), "書き込みが許可されていません");
  LHTest::TempDir dir;
  // errno is reset so that ENOENT can only come from the failed write.
  errno = 0;
  EXPECT_FALSE(Paths::writeAtomically(dir / "missing" / "f", "x", 1));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
