// What could not be saved or had to be restored stands at the top of the main window, as a
// warning row per notice, in both styles: told from any thread, shown on the main thread, gone
// once cleared. Set LH_TEST_PICTURES to a folder to keep the pictures.
#include <cstdlib>
#include <thread>

#include "app/views/Components.h"
#include "app/views/GroupedForm.h"
#include "app/views/StatusSections.h"
#include "base/StorageHealth.h"
#include "views/MainWindowFixture.h"

using namespace LH;
using namespace LHTest;

namespace {

class StorageNoticesTest : public MainWindowFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    settings().set("designStyle", GetParam());
  }
  void TearDown() override {
    for (const char* key : {"settings", "settings-restored", "history"}) StorageHealth::clear(key);
    MainWindowFixture::TearDown();
  }
  // Reported on a thread of its own, as the writers do.
  static void elsewhere(const std::function<void()>& change) { std::thread(change).join(); }
};

TEST_P(StorageNoticesTest, StandingNoticesShowAtTheTopUntilCleared) {
  const std::string unsaved = "設定を保存できません（ディスクがいっぱいです）。変更は次の起動で失われます";
  const std::string restored = "接続の履歴が壊れていたため、前回の控えから戻しました";
  HostView& v = open();
  StorageSection& storage = v.storage();
  EXPECT_FALSE(storage.section()->isVisible());

  elsewhere([&] { StorageHealth::report("settings", unsaved); });
  settle();
  ASSERT_TRUE(storage.section()->isVisible());
  EXPECT_EQ(storage.shownNotices(), QStringList{QString::fromStdString(unsaved)});
  // Above the status, at the top of the page as it opens.
  const QPoint top = storage.section()->mapTo(v.form()->viewport(), QPoint(0, 0));
  EXPECT_LT(top.y(), v.status().section()->mapTo(v.form()->viewport(), QPoint(0, 0)).y());
  EXPECT_GE(top.y(), 0);
  EXPECT_LT(top.y(), 40);

  elsewhere([&] { StorageHealth::report("history", restored); });
  settle();
  EXPECT_EQ(storage.shownNotices(), (QStringList{QString::fromStdString(unsaved), QString::fromStdString(restored)}));
  // The sentence wraps within the card instead of widening the page.
  for (auto* text : storage.section()->findChildren<WrappedText*>())
    EXPECT_LE(text->mapTo(v.form()->viewport(), QPoint(text->width(), 0)).x(), v.form()->viewport()->width());
  if (const char* folder = std::getenv("LH_TEST_PICTURES"))
    window->grab().save(QString::fromStdString(std::string(folder) + "/storage-" + GetParam() + ".png"));

  elsewhere([] { StorageHealth::clear("settings"); });
  settle();
  EXPECT_EQ(storage.shownNotices(), QStringList{QString::fromStdString(restored)});
  elsewhere([] { StorageHealth::clear("history"); });
  settle();
  EXPECT_FALSE(storage.section()->isVisible());
}

TEST_P(StorageNoticesTest, ANoticeStandingBeforeTheWindowOpensIsShown) {
  // Under the restore's own key: opening the window writes settings, and a write that works
  // clears the "settings" notice.
  StorageHealth::report("settings-restored", "設定ファイルが壊れていたため、前回の控えから戻しました");
  HostView& v = open();
  EXPECT_TRUE(v.storage().section()->isVisible());
  EXPECT_EQ(v.storage().shownNotices(), QStringList{QStringLiteral("設定ファイルが壊れていたため、前回の控えから戻しました")});
}

INSTANTIATE_TEST_SUITE_P(Styles, StorageNoticesTest, ::testing::Values("normal", "rich"));

}  // namespace
