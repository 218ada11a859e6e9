// The "snapshot" pictures: which files, at what scale, and nothing at all when the folder is wrong.
#include <gtest/gtest.h>

#include <QImage>

#include "app/views/DesignStyle.h"
#include "app/views/MenuBarPanel.h"
#include "app/views/Snapshots.h"
#include "base/Settings.h"
#include "fakes/FakeClock.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;
namespace fs = std::filesystem;

namespace {

class SnapshotsTest : public ::testing::Test, protected PanelPorts {
 protected:
  // Made as each fixture is built, so a QApplication exists before any widget the test creates.
  QApplication& app = viewApp();
  // Builds a fresh panel on each call from the fixture's current sources, so a style set earlier
  // in the test (as "rich" below) shows in the picture.
  std::unique_ptr<QWidget> panel() {
    return std::make_unique<MenuBarPanel>(sources());
  }
  // Sorted, so the comparisons below do not depend on the order the directory lists its entries.
  std::vector<std::string> files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SnapshotsTest, WithoutAMainWindowOnlyThePanel) {
  fs::create_directory(dir / "shots");
  writeSnapshots((dir / "shots").string(), nullptr, [this] { return panel(); });
  EXPECT_EQ(files(dir / "shots"), std::vector<std::string>{"menu.png"});
  QImage menu((dir / "shots" / "menu.png").c_str(), "PNG");
  ASSERT_FALSE(menu.isNull());
  EXPECT_EQ(menu.width(), 600);  // 300 at scale 2
  // Samples the bottom-right corner, 4 pixels in; the default style gives a light panel, the
  // "rich" test below expects dark.
  EXPECT_FALSE(isDark(menu.pixelColor(menu.width() - 4, menu.height() - 4)));
}

TEST_F(SnapshotsTest, BothPicturesReplacingOldOnes) {
  fs::create_directory(dir / "shots");
  // A three-byte text file: the size check below only passes if writeSnapshots replaced it with a
  // real picture.
  writeFile(dir / "shots" / "window.png", "old");
  QWidget window;
  window.setWindowTitle(QStringLiteral("Lumenhaven Host"));
  window.resize(560, 760);
  window.show();
  EXPECT_EQ(findMainWindow(), &window);
  writeSnapshots((dir / "shots").string(), findMainWindow(), [this] { return panel(); });
  EXPECT_EQ(files(dir / "shots"), (std::vector<std::string>{"menu.png", "window.png"}));
  QImage shot((dir / "shots" / "window.png").c_str(), "PNG");
  EXPECT_EQ(shot.size(), QSize(560, 760));
}

TEST_F(SnapshotsTest, RichPanelIsDark) {
  fs::create_directory(dir / "shots");
  style.set("rich");
  writeSnapshots((dir / "shots").string(), nullptr, [this] { return panel(); });
  QImage menu((dir / "shots" / "menu.png").c_str(), "PNG");
  ASSERT_FALSE(menu.isNull());
  EXPECT_TRUE(isDark(menu.pixelColor(menu.width() - 4, menu.height() - 4)));
  EXPECT_TRUE(isDark(menu.pixelColor(4, 4)));
}

TEST_F(SnapshotsTest, AWrongFolderWritesNothing) {
  writeFile(dir / "plain-file", "x");
  // A missing folder, a plain file, a path under the missing folder, and "~", which
  // std::filesystem takes literally as a relative name and does not expand.
  for (fs::path folder : {dir / "missing", dir / "plain-file", dir / "missing" / "deeper", fs::path("~")}) {
    writeSnapshots(folder.string(), nullptr, [this] { return panel(); });
    EXPECT_FALSE(fs::exists(folder / "menu.png")) << folder;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));  // never created
  // The plain file's content is left as it was.
  EXPECT_EQ(readFile(dir / "plain-file"), "x");
}

}  // namespace
