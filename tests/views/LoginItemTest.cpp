// Launch at login through the XDG autostart entry, in a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTest>

#include "app/views/Components.h"
#include "app/views/LoginItemToggle.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

// Each test runs in a temporary home, so the autostart entry is written there. The item's path
// holds a space, which exercises quoting.
class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override { viewApp(); }
  TempHome home;
  std::filesystem::path entry = home.path() / ".config" / "autostart" / "lumenhaven-host.desktop";
  LoginItem item{"/opt/Lumen Haven/bin/lumenhaven-host"};
};

// Exec is always wrapped in double quotes. A quote, "$", "`" and a backslash each get a backslash,
// which the raw strings show doubled, and "%" is doubled. For example, /a"b/h becomes "/a\\"b/h".
TEST_F(LoginItemTest, ExecIsQuotedByTheDesktopEntryRules) {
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
  for (const auto& c : cases) EXPECT_EQ(LoginItem::execValue(c.path), c.exec) << c.path;
}

// Switching on writes exactly these four lines with mode 0644 and leaves a single file in the
// autostart folder. A second click removes the file and reports no error.
TEST_F(LoginItemTest, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  LoginItemToggle row(item);
  EXPECT_FALSE(row.on());
  EXPECT_FALSE(row.toggle()->isChecked());
  QTest::mouseClick(row.toggle(), Qt::LeftButton);
  EXPECT_TRUE(row.on());
  EXPECT_TRUE(row.toggle()->isChecked());
  EXPECT_FALSE(row.error());
  EXPECT_FALSE(row.hint()->isVisibleTo(&row));
  EXPECT_EQ(readFile(entry),
            "[Desktop Entry]\nType=Application\nName=Lumenhaven Host\nExec=\"/opt/Lumen Haven/bin/lumenhaven-host\"\n");
  EXPECT_EQ(fileMode(entry), 0644u);
  // No temporary file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

  QTest::mouseClick(row.toggle(), Qt::LeftButton);
  EXPECT_FALSE(row.on());
  EXPECT_FALSE(row.toggle()->isChecked());
  EXPECT_FALSE(row.error());
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// An entry counts only in the [Desktop Entry] group, with Exec equal to the quoted path. Spaces
// around "=" and comment lines are accepted, while Hidden=true, another program or another group
// do not count.
TEST_F(LoginItemTest, AnEntryThereAtStartCounts) {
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
  // Each case overwrites the file and builds a new row, because the state is checked from the file
  // as it stands when the row is made.
  std::filesystem::create_directories(entry.parent_path());
  for (const auto& c : cases) {
    writeFile(entry, c.content);
    LoginItemToggle row(item);
    EXPECT_EQ(row.on(), c.on) << c.content;
    EXPECT_EQ(row.toggle()->isChecked(), c.on) << c.content;
  }
  // Switching on over someone else's entry makes it ours.
  LoginItemToggle row(item);
  // At this point the file holds the [Other] group case, which does not count as on; enabling must
  // still end on.
  row.setLoginEnabled(true);
  EXPECT_TRUE(row.on());
}

TEST_F(LoginItemTest, AFailureShowsTheSystemTextAndTheSwitchFollowsTheRealState) {
  std::filesystem::create_directories(home.path() / ".config");
  // A plain file stands where the autostart folder must go, so writing the entry fails. The switch
  // stays off, and the red error line shows the prefix followed by a non-empty system text.
  writeFile(home.path() / ".config" / "autostart", "not a folder");
  LoginItemToggle row(item);
  QTest::mouseClick(row.toggle(), Qt::LeftButton);
  EXPECT_FALSE(row.on());
  EXPECT_FALSE(row.toggle()->isChecked());
  ASSERT_TRUE(row.error());
  EXPECT_TRUE(row.error()->startsWith(QStringLiteral("設定できませんでした: "))) << row.error()->toStdString();
  EXPECT_GT(row.error()->size(), QStringLiteral("設定できませんでした: ").size());
  EXPECT_TRUE(row.errorLine()->isVisibleTo(&row));
  EXPECT_EQ(row.errorLine()->text(), *row.error());
  EXPECT_EQ(row.errorLine()->textColor(), Theme::color(Theme::Named::red));
  EXPECT_FALSE(row.hint()->isVisibleTo(&row));

  // The next success clears the message.
  std::filesystem::remove(home.path() / ".config" / "autostart");
  // Removing that file lets the next click succeed, which clears the message and hides the line.
  QTest::mouseClick(row.toggle(), Qt::LeftButton);
  EXPECT_TRUE(row.on());
  EXPECT_FALSE(row.error());
  EXPECT_FALSE(row.errorLine()->isVisibleTo(&row));
}

TEST_F(LoginItemTest, ThisProgramByDefault) {
  LoginItem self;
  // registerItem gives a false value on success, so a failure stops the test before the file is
  // read. Exec must hold the path that /proc/self/exe resolves to.
  ASSERT_FALSE(self.registerItem());
  std::string content = readFile(entry);
  EXPECT_NE(content.find("Exec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\""), std::string::npos);
  EXPECT_EQ(self.status(), LoginItem::Status::enabled);
}

}  // namespace
