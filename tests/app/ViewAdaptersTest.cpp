// The views over the application's own parts: the history list and the panel follow the real
// connection history, and remote access shows as it stands before its first registration.
#include <gtest/gtest.h>

#include <QListView>

#include "app/ConnectionHistory.h"
#include "app/QtMainThread.h"
#include "app/ViewAdapters.h"
#include "app/views/Components.h"
#include "app/views/DesignStyle.h"
#include "app/views/HistoryViews.h"
#include "app/views/MenuBarPanel.h"
#include "base/Settings.h"
#include "fakes/FakeClock.h"
#include "support/TestSupport.h"
#include "views/ViewTestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

// Each test gets its own history file in a fresh temporary folder.
class ViewAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    viewApp();
    // Installed before any view is built, so that history changes reach the views through the Qt
    // main thread.
    MainThread::install(std::make_shared<QtMainThread>());
  }
  void TearDown() override {
    // Runs before the members are destroyed, so pending history is written while the folder still
    // exists.
    history.flush();
    // Uninstalled so that later tests do not pick up this main thread.
    MainThread::install(nullptr);
  }
  TempDir dir;
  ConnectionHistory history{dir / "history.json", nullptr};
};

TEST_F(ViewAdaptersTest, HistoryListFollowsTheHistory) {
  HistoryFeed feed(history);
  HistoryList list(feed);
  list.show();
  // Records one entry per kind. The list is expected to grow to one row per entry, seven in all.
  for (auto kind : ConnectionHistory::allKinds) history.record(kind, "iPhone", "同じ Wi-Fi・192.168.1.20");
  auto* rows = list.list()->model();
  ASSERT_EQ(rows->rowCount(), 7);
  // Newest first, each kind with its own title.
  for (int row = 0; row < 7; ++row) {
    HistoryItem item = feed.item(size_t(row));
    // Newest first: row 0 holds the last kind recorded, allKinds[6], and row 6 holds allKinds[0].
    EXPECT_EQ(item.kind, ConnectionHistory::allKinds[6 - row]);
    std::string_view title = historyTitle(item.kind);
    // Only the start of the row is checked. The title is converted from UTF-8 with its explicit
    // length, because a string_view need not end in a null character.
    EXPECT_TRUE(rows->data(rows->index(row, 0), Qt::DisplayRole)
                    .toString()
                    .startsWith(QString::fromUtf8(title.data(), qsizetype(title.size()))));
  }
  // Replacing the entries with an empty list must empty the model the view already holds.
  history.setEntries({});
  EXPECT_EQ(rows->rowCount(), 0);
}

TEST_F(ViewAdaptersTest, PanelOverTheHistoryAndRemoteAccessStandIn) {
  Settings settings(dir / "settings.json");
  StyleSetting style(settings);
  FakeHostStatus host;
  HistoryFeed feed(history);
  NoRemoteAccess remote;
  // With NoRemoteAccess underneath, the status reports a fixed message, has no routes, and has no
  // error or invite.
  RemoteAccessStatus remoteStatus(remote);
  EXPECT_EQ(remoteStatus.status(), "待ち合わせサーバーが未設定です");
  EXPECT_TRUE(remoteStatus.routes().empty());
  EXPECT_FALSE(remoteStatus.lastError() || remoteStatus.invite() || remoteStatus.inviteError());

  // The panel reads the same feed as the history, so each record() below updates it directly.
  MenuBarPanel panel(PanelSources{host, feed, remoteStatus, style, Clock::system()});
  EXPECT_EQ(panel.remoteLine()->text(), QStringLiteral("外出先から: 準備中"));
  // isVisibleTo(&panel) checks visibility relative to the panel, so it works even though the panel
  // is never shown.
  EXPECT_FALSE(panel.warningRow()->isVisibleTo(&panel));
  // A revoked-device connection within the last 24 hours is what brings up the warning row.
  history.record(ConnectionHistory::Kind::revoked, "古い iPhone", "外から・203.0.113.9");
  EXPECT_TRUE(panel.warningRow()->isVisibleTo(&panel));
  EXPECT_EQ(panel.warningLine()->text(), QStringLiteral("24時間以内に「解除した端末からの接続」がありました"));
  history.record(ConnectionHistory::Kind::connected, "iPhone", "同じ Wi-Fi・192.168.1.20");
  EXPECT_TRUE(panel.warningRow()->isVisibleTo(&panel));  // a connection does not hide it
}

}  // namespace
