// The login item as an XDG autostart entry, in a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/linux/AutostartLoginItem.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;
using Status = LoginItem::Status;

namespace {

class AutostartLoginItemTest : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path entry = home.path() / ".config" / "autostart" / "lumenhaven-host.desktop";
  AutostartLoginItem item{"/opt/Lumen Haven/bin/lumenhaven-host"};
};

TEST_F(AutostartLoginItemTest, ExecIsQuotedByTheDesktopEntryRules) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/lumenhaven-host", R"("/usr/bin/lumenhaven-host")"},
      {"/opt/Lumen Haven/host", R"("/opt/Lumen Haven/host")"},
      {R"(/a"b/h)", R"("/a\\"b/h")"},
      {"/a$b`c/h", R"("/a\\$b\\`c/h")"},
      {R"(/a\b/h)", R"("/a\\\\b/h")"},
      {"/100%/h", R"("/100%%/h")"},
  };
  for (const auto& c : cases) EXPECT_EQ(AutostartLoginItem::execValue(c.path), c.exec) << c.path;
}

TEST_F(AutostartLoginItemTest, RegisteringWritesTheEntryAndUnregisteringRemovesIt) {
  EXPECT_EQ(AutostartLoginItem::file(), entry);
  EXPECT_EQ(item.status(), Status::notRegistered);
  EXPECT_FALSE(item.registerItem());
  EXPECT_EQ(item.status(), Status::enabled);
  EXPECT_EQ(readFile(entry),
            "[Desktop Entry]\nType=Application\nName=Lumenhaven Host\nExec=\"/opt/Lumen Haven/bin/lumenhaven-host\"\n");
  EXPECT_EQ(fileMode(entry), 0644u);
  // No temporary file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

  EXPECT_FALSE(item.unregisterItem());
  EXPECT_EQ(item.status(), Status::notRegistered);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Nothing to remove is no failure.
  EXPECT_FALSE(item.unregisterItem());
}

TEST_F(AutostartLoginItemTest, AnEntryThereAtStartCounts) {
  struct Case {
    const char* content;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nName=Lumenhaven Host\nExec=\"/opt/Lumen Haven/bin/lumenhaven-host\"\n", true},
      {"# ours\n[Desktop Entry]\nName=X\nExec = \"/opt/Lumen Haven/bin/lumenhaven-host\"\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=\"/opt/Lumen Haven/bin/lumenhaven-host\"\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/other-program\n", false},
      {"[Other]\nExec=\"/opt/Lumen Haven/bin/lumenhaven-host\"\n", false},
  };
  std::filesystem::create_directories(entry.parent_path());
  for (const auto& c : cases) {
    writeFile(entry, c.content);
    EXPECT_EQ(item.status(), c.on ? Status::enabled : Status::notRegistered) << c.content;
  }
  // Registering over someone else's entry makes it ours.
  EXPECT_FALSE(item.registerItem());
  EXPECT_EQ(item.status(), Status::enabled);
}

TEST_F(AutostartLoginItemTest, AFailureGivesTheSystemText) {
  std::filesystem::create_directories(home.path() / ".config");
  writeFile(home.path() / ".config" / "autostart", "not a folder");
  auto failure = item.registerItem();
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->empty());
  EXPECT_EQ(item.status(), Status::notRegistered);

  std::filesystem::remove(home.path() / ".config" / "autostart");
  EXPECT_FALSE(item.registerItem());
  EXPECT_EQ(item.status(), Status::enabled);
}

TEST_F(AutostartLoginItemTest, ThisProgramByDefault) {
  auto self = makeLoginItem();
  ASSERT_FALSE(self->registerItem());
  std::string content = readFile(entry);
  EXPECT_NE(content.find("Exec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\""), std::string::npos);
  EXPECT_EQ(self->status(), Status::enabled);
}

}  // namespace
