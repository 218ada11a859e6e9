// The lower half of the main window by clicking, over the real model, pairing store and history:
// registered devices, the history, settings and the rendezvous server, with settings.json,
// history.json and the model checked at each step.
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolTip>

#include <filesystem>

#include "app/views/Components.h"
#include "app/views/DeviceList.h"
#include "app/views/GroupedForm.h"
#include "app/views/HistorySnapshot.h"
#include "app/views/HistoryViews.h"
#include "app/views/LoginItemToggle.h"
#include "app/views/SettingsSections.h"
#include "app/views/StatusSections.h"
#include "app/views/WindowControls.h"
#include "records/Records.h"
#include "views/MainWindowFixture.h"
#include "wire/Messages.h"
#include "wire/Protocol.h"

using namespace LH;
using namespace LHTest;
using Kind = HostServer::Event::Kind;
using HKind = ConnectionHistory::Kind;

namespace {

// Helpers that read the device list from three places (settings.json, the model and the window's
// rows), so each test can check that all three agree.
class MainWindowSettingsTest : public MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    // Every test here runs with the "normal" design style.
    settings().set("designStyle", "normal");
  }
  // The keys of the stored pairedDevices object, in the JSON library's iteration order; no such
  // key gives an empty list.
  std::vector<std::string> storedDeviceIds() {
    std::vector<std::string> ids;
    auto j = stored();
    if (j.contains("pairedDevices"))
      for (auto& [id, name] : j["pairedDevices"].items()) ids.push_back(id);
    return ids;
  }
  std::vector<std::string> modelDeviceIds() {
    std::vector<std::string> ids;
    for (auto& d : model->devices()) ids.push_back(d.id);
    return ids;
  }
  std::vector<std::string> rowIds() {
    std::vector<std::string> ids;
    for (auto& d : view().devices().devices()) ids.push_back(d.id);
    return ids;
  }
  DeviceListView& list() { return *view().devices().list(); }
  DeviceListModel& rows() { return list().devices(); }
  QString rowText(int row) { return rows().data(rows().index(row), Qt::DisplayRole).toString(); }
  // The tooltip over a point of the list.
  QString tipAt(QPoint at) {
    QHelpEvent help(QEvent::ToolTip, at, list().viewport()->mapToGlobal(at));
    QApplication::sendEvent(list().viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  }
  int historyRows() { return view().history().rows()->model()->rowCount(); }
  // The lists take the history at most once per interval.
  void settleHistory() {
    main->advance(HistorySnapshot::defaultInterval);
    settle();
  }
  Json historyFile() {
    // Flushes first, because history writes to disk may be held back.
    history->flush();
    return Json::parse(readFile(home.path() / "data" / "history.json"));
  }
  void typeInto(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClicks(field, text);
    settle();
  }
  // Clears through the keyboard rather than with setText, so the field's edit signals fire as they
  // would for a user.
  void clearField(QLineEdit* field) {
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    settle();
  }
};

TEST_F(MainWindowSettingsTest, DevicesShowTheirIdLastUseAndTheConnectedOne) {
  auto& v = open();
  auto& d = v.devices();
  EXPECT_TRUE(d.emptyText()->isVisible());
  EXPECT_EQ(d.emptyText()->text(), "まだありません。iPhone から接続コードでつなぐと、ここに出ます。");
  EXPECT_FALSE(d.removeAllButton()->isVisible());

  // A pairing from an older client: no device id and no recorded use.
  settings().set("pairedDevices", Json{{std::string(64, 'a'), "古い iPad"}});
  pair("iPad", "dev-ipad");
  pair("iPhone", "dev-iphone");
  // Three rows: the older entry and the two just paired.
  ASSERT_EQ(rows().rowCount(), 3);
  EXPECT_FALSE(d.emptyText()->isVisible());
  EXPECT_TRUE(d.list()->isVisible());
  EXPECT_TRUE(d.removeAllButton()->isVisible());
  EXPECT_EQ(rowIds(), modelDeviceIds()) << "the list's order: most recently used first";

  auto devices = Pairings::devices();
  // Row 0 is iPhone, paired last. Its title adds the short form of its device id, and its last-use
  // line uses the store's recorded time.
  EXPECT_EQ(deviceTitle(rows().device(0)).toStdString(), "iPhone（ID " + *shortId(std::string("dev-iphone")) + "）");
  EXPECT_EQ(deviceLastUse(rows().device(0)), "最後に使った日時: " + historyDate(*devices[0].lastUsed));
  EXPECT_TRUE(deviceLastUse(rows().device(0)).contains("月"));
  EXPECT_EQ(deviceTitle(rows().device(2)), "古い iPad");
  // With no recorded use, the line says there is no record and names it an older registration. The
  // accessible text below joins the title and this line with "、".
  EXPECT_EQ(deviceLastUse(rows().device(2)), "最後に使った日時: 記録なし（以前の登録）");
  EXPECT_EQ(rowText(2), "古い iPad、最後に使った日時: 記録なし（以前の登録）");
  for (int r = 0; r < 3; ++r) {
    // Every row's remove area carries the same tooltip.
    EXPECT_EQ(tipAt(list().removeRect(r).center()), "この端末の登録を解除");
    EXPECT_FALSE(rows().showsConnected(r));
  }

  // "接続中" only on the first device, and only when its name is the connected one.
  model->handle({Kind::connected, 0, "iPhone"});
  settle();
  EXPECT_TRUE(rows().showsConnected(0));
  EXPECT_TRUE(rowText(0).endsWith("、接続中"));
  model->handle({Kind::connected, 0, "iPad"});
  settle();
  for (int r = 0; r < 3; ++r) EXPECT_FALSE(rows().showsConnected(r));

  // Two devices of one name: only the first carries it.
  pair("iPad", "dev-ipad-2");
  ASSERT_EQ(rows().device(0).name, "iPad");
  ASSERT_EQ(rows().device(1).name, "iPhone");
  ASSERT_EQ(rows().device(2).name, "iPad");
  EXPECT_TRUE(rows().showsConnected(0));
  EXPECT_FALSE(rows().showsConnected(2));
}

TEST_F(MainWindowSettingsTest, AChangeRebuildsOnlyTheRowsThatShowIt) {
  auto& v = open();
  model->start();
  settle();
  pair("iPad", "dev-ipad");
  pair("iPhone", "dev-iphone");
  // Three wrong-code entries give the history list three rows after the interval.
  for (int i = 0; i < 3; ++i) history->record(HKind::wrongCode, "端末", "同じ Wi-Fi");
  settleHistory();
  ASSERT_EQ(rows().rowCount(), 2);
  // Spies on both item models, to check that a change emits only the signals it needs.
  QSignalSpy deviceChanges(&rows(), &QAbstractItemModel::dataChanged), deviceResets(&rows(), &QAbstractItemModel::modelReset),
      deviceMoves(&rows(), &QAbstractItemModel::rowsMoved), deviceInserts(&rows(), &QAbstractItemModel::rowsInserted);
  ASSERT_EQ(historyRows(), 3);
  QAbstractItemModel* rows = v.history().rows()->model();
  QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted), removed(rows, &QAbstractItemModel::rowsRemoved),
      reset(rows, &QAbstractItemModel::modelReset);

  // A session and its rates, a tick that finds the same pairings, the same list assigned again.
  model->handle({Kind::connected, 0, "iPhone"});
  // Sets sent frames, then moves time one second so the model's tick reads the new stats.
  stats.framesSent = 30;
  main->advance(1.0);
  model->setDevices(Pairings::devices());
  settle();
  // Of all three changes, only the connected row sends dataChanged; the same pairings assigned
  // again send nothing.
  EXPECT_EQ(deviceChanges.count(), 1) << "the connected row only";
  EXPECT_EQ(deviceResets.count() + deviceMoves.count() + deviceInserts.count(), 0);
  EXPECT_EQ(inserted.count() + removed.count() + reset.count(), 0);
  EXPECT_TRUE(this->rows().showsConnected(0));

  // New entries: rows in at the top (and, past six, out at the bottom); the devices stay.
  for (int i = 0; i < 4; ++i) history->record(HKind::connected, "iPhone", "同じ Wi-Fi");
  settleHistory();
  // The device spies still total one, the count from the connected row, so the history refresh
  // sent no signal to the device model.
  EXPECT_EQ(deviceChanges.count() + deviceResets.count() + deviceMoves.count() + deviceInserts.count(), 1);
  // New entries: rows in at the top (and, past six, out at the bottom); the devices stay.
  for (int i = 0; i < 4; ++i) history->record(HKind::connected, "iPhone", "同じ Wi-Fi");
  EXPECT_EQ(historyRows(), 6);
  EXPECT_EQ(inserted.count(), 2) << "the first at once, the other three together";
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(reset.count(), 0);
}

TEST_F(MainWindowSettingsTest, ABurstOfAttemptsIsShownOncePerInterval) {
  auto& v = open();
  // Moves time past the last refresh, so the next entry counts as arriving after a quiet spell.
  main->advance(1.0);
  QAbstractItemModel* rows = v.history().rows()->model();
  QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted), reset(rows, &QAbstractItemModel::modelReset);

  // After a quiet spell an entry shows at once.
  history->record(HKind::wrongCode, "攻撃", "同じ Wi-Fi");
  settle();
  EXPECT_EQ(historyRows(), 1);

  // Two hundred more within the interval: one more look when it has passed.
  for (int i = 0; i < 200; ++i) history->record(HKind::wrongCode, "攻撃 " + std::to_string(i), "同じ Wi-Fi");
  // At 99% of the interval the list still shows only the first entry, and the show-all button
  // stays hidden.
  main->advance(HistorySnapshot::defaultInterval * 0.99);
  settle();
  EXPECT_EQ(historyRows(), 1);
  EXPECT_EQ(v.history().showAllButton()->isVisible(), false);
  // The last 1% completes the interval. The list shows its six rows, and the button counts all 201
  // entries.
  main->advance(HistorySnapshot::defaultInterval * 0.01);
  settle();
  EXPECT_EQ(historyRows(), 6);
  EXPECT_EQ(v.history().showAllButton()->text(), "すべて表示（201件）");
  // Two model signals in all: one for the first entry, one for the whole burst.
  EXPECT_EQ(inserted.count() + reset.count(), 2);

  // Clearing shows at once.
  v.clearHistory();
  settle();
  EXPECT_EQ(historyRows(), 0);
  EXPECT_TRUE(v.history().emptyText()->isVisible());
}

TEST_F(MainWindowSettingsTest, NamesWithMarkupOrOf256CharactersArePlainAndElided) {
  auto& v = open();
  // 256 characters, most of them wide letters, so the name cannot fit the row.
  const std::string longName = std::string(200, 'W') + std::string(56, 'x');
  pair("<b>太字</b><img src=x>", "dev-1");
  pair(longName, "dev-2");
  ASSERT_EQ(rows().rowCount(), 2);
  EXPECT_EQ(deviceTitle(rows().device(0)).toStdString(), longName + "（ID " + *shortId(std::string("dev-2")) + "）");
  EXPECT_TRUE(list().shownName(0).endsWith(u'…'));
  // rfind with position 0 checks that the title begins with the markup as raw text.
  EXPECT_EQ(deviceTitle(rows().device(1)).toStdString().rfind("<b>太字</b><img src=x>", 0), 0u);
  EXPECT_EQ(window->width(), 560);
  // Nothing reaches past the scrolling page's visible width.
  auto* form = v.form();
  EXPECT_LE(form->widget()->width(), form->viewport()->width());
  // Maps the remove area's top-right corner into window coordinates; it must stay within the
  // 560-pixel width.
  EXPECT_LE(list().viewport()->mapTo(window.get(), list().removeRect(0).topRight()).x(), 560);

  model->handle({Kind::connected, 0, longName});
  settle();
  EXPECT_TRUE(rows().showsConnected(0));
  // One pixel of tolerance on the pill's right edge; the window width itself must stay 560.
  EXPECT_LE(v.status().pill()->mapTo(window.get(), QPoint(0, 0)).x() + v.status().pill()->width(), 560 + 1)
      << "the status pill may be cut, the window never widens";
  EXPECT_EQ(window->width(), 560);
}

TEST_F(MainWindowSettingsTest, RemovingOneAsksAndRemovesExactlyThatDevice) {
  auto& v = open();
  std::string older = pair("iPad", "dev-ipad");
  std::string newer = pair("iPhone", "dev-iphone");
  ASSERT_EQ(rows().rowCount(), 2);
  const std::string ipad = rows().device(1).id;
  const std::string iphone = rows().device(0).id;
  // The device id is the SHA-256 hex of the token the store returned.
  EXPECT_EQ(ipad, sha256Hex(older));

  // Row 1 is the older pairing, iPad, because the list puts the most recently used device first.
  clickRemove(list(), 1);
  settle();
  QMessageBox* box = v.confirmation();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "「iPad」の登録を解除しますか？");
  EXPECT_EQ(box->informativeText(), "この端末は、次に接続コードを入れるまで接続できなくなります。");
  // The view keeps the device in question until the answer; cancelling clears it and changes
  // nothing.
  ASSERT_TRUE(v.removing());
  EXPECT_EQ(v.removing()->id, ipad);
  answer("キャンセル");
  EXPECT_FALSE(v.removing());
  EXPECT_EQ(storedDeviceIds().size(), 2u);
  EXPECT_EQ(model->devices().size(), 2u);

  clickRemove(list(), 1);
  settle();
  answer("解除");
  EXPECT_FALSE(v.removing());
  EXPECT_EQ(storedDeviceIds(), std::vector<std::string>{iphone});
  EXPECT_EQ(modelDeviceIds(), std::vector<std::string>{iphone});
  EXPECT_EQ(rowIds(), std::vector<std::string>{iphone});
  EXPECT_FALSE(Pairings::isPaired(older));
  EXPECT_TRUE(Pairings::isPaired(newer));
  // Removing a single device leaves remote access alone; only removing all restarts it.
  EXPECT_EQ(remote.restarts, 0);

  // Removed elsewhere while the question was up: confirming changes nothing else.
  clickRemove(list(), 0);
  settle();
  ASSERT_TRUE(v.confirmation());
  // Revoked directly in the store while the question is up. Confirming afterwards must leave the
  // file, the model and the list empty, with the empty text shown.
  Pairings::revoke(iphone);
  answer("解除");
  EXPECT_TRUE(storedDeviceIds().empty());
  EXPECT_TRUE(model->devices().empty());
  EXPECT_TRUE(v.devices().devices().empty());
  EXPECT_TRUE(v.devices().emptyText()->isVisible());
}

TEST_F(MainWindowSettingsTest, RemovingAllForgetsTheLookupKeyAndRestartsRemoteAccessOnce) {
  auto& v = open();
  pair("iPad", "dev-ipad");
  pair("iPhone", "dev-iphone");
  // A lookup key that removing all must delete from the stored settings.
  settings().set("lookupKey", "LOOKUPKEY-0123456789abcdef");
  history->record(HKind::connected, "iPad（ID 1234）", "同じ Wi-Fi");
  settle();

  click(v.devices().removeAllButton());
  QMessageBox* box = v.confirmation();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "登録をすべて解除しますか？");
  EXPECT_EQ(box->informativeText(), "解除した iPhone / iPad は、次に接続コードを入れるまで接続できなくなります。");
  answer("キャンセル");
  EXPECT_EQ(storedDeviceIds().size(), 2u);
  EXPECT_TRUE(stored().contains("lookupKey"));
  EXPECT_EQ(remote.restarts, 0);

  click(v.devices().removeAllButton());
  answer("すべて解除");
  EXPECT_TRUE(storedDeviceIds().empty());
  EXPECT_FALSE(stored().contains("lookupKey"));
  EXPECT_TRUE(model->devices().empty());
  // Removing all restarts remote access once and leaves the history entry untouched.
  EXPECT_EQ(remote.restarts, 1);
  EXPECT_TRUE(v.devices().devices().empty());
  EXPECT_FALSE(v.devices().removeAllButton()->isVisible());
  EXPECT_EQ(history->entries().size(), 1u) << "the history is not touched";
}

TEST_F(MainWindowSettingsTest, HistoryShowsSixRowsThenTheShowAllButtonAndClears) {
  auto& v = open();
  auto& h = v.history();
  EXPECT_TRUE(h.emptyText()->isVisible());
  EXPECT_EQ(h.emptyText()->text(), "まだありません");
  EXPECT_FALSE(h.clearButton()->isVisible());
  EXPECT_FALSE(h.showAllButton()->isVisible());

  // Each of the six entries gets a different kind, from the enum's values 1 through 6.
  for (int i = 1; i <= 6; ++i) history->record(HKind(i % 7), "端末 " + std::to_string(i), "同じ Wi-Fi");
  settleHistory();
  EXPECT_EQ(historyRows(), 6);
  EXPECT_FALSE(h.showAllButton()->isVisible());
  EXPECT_TRUE(h.clearButton()->isVisible());

  // A seventh entry keeps the section at six rows and brings up the show-all button with the full
  // count.
  history->record(HKind::wrongCode, "端末 7", "中継");
  settleHistory();
  EXPECT_EQ(historyRows(), 6);
  ASSERT_TRUE(h.showAllButton()->isVisible());
  EXPECT_EQ(h.showAllButton()->text(), "すべて表示（7件）");

  click(h.showAllButton());
  HistoryList* sheet = v.historySheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  // The sheet lists every entry, not only the first six.
  EXPECT_EQ(sheet->list()->model()->rowCount(), 7);

  // A new entry reaches the section's top and the open sheet.
  history->record(HKind::connected, "新しい端末", "IPv6");
  settleHistory();
  // A new entry reaches both lists after one interval. The sheet grows to 8 while the section
  // stays at six rows.
  EXPECT_EQ(sheet->list()->model()->rowCount(), 8);
  EXPECT_EQ(h.showAllButton()->text(), "すべて表示（8件）");
  EXPECT_EQ(historyRows(), 6);

  // Emptied while the sheet is up: both lists follow.
  v.clearHistory();
  settle();
  EXPECT_EQ(sheet->list()->model()->rowCount(), 0);
  EXPECT_TRUE(h.emptyText()->isVisible());
  click(sheet->closeButton());
  // Closing the sheet deletes it later, so deferred deletes are delivered before checking that it
  // is gone.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(v.historySheet());

  for (int i = 0; i < 3; ++i) history->record(HKind::locked, "", "同じ Wi-Fi");
  settleHistory();
  click(h.clearButton());
  QMessageBox* box = v.confirmation();
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text(), "接続の履歴をすべて消しますか？");
  EXPECT_TRUE(box->informativeText().isEmpty());
  answer("キャンセル");
  EXPECT_EQ(history->entries().size(), 3u);
  // Cancelling leaves both the entries in memory and the three entries in the file.
  EXPECT_EQ(historyFile().size(), 3u);

  click(h.clearButton());
  answer("消す");
  EXPECT_TRUE(history->entries().empty());
  EXPECT_EQ(historyFile(), Json::array());
  // Besides parsing as an empty array, the file's text is exactly "[]".
  EXPECT_EQ(readFile(home.path() / "data" / "history.json"), "[]");
  EXPECT_TRUE(h.emptyText()->isVisible());
  EXPECT_FALSE(h.clearButton()->isVisible());
}

TEST_F(MainWindowSettingsTest, TheNotificationSwitchStoresABoolean) {
  // A number, not a boolean: the switch must treat it as unset and start on.
  settings().set("notifyConnections", 0);
  auto& v = open();
  auto* toggle = v.history().notifyToggle();
  EXPECT_TRUE(toggle->isChecked()) << "a number is not a boolean: the default, on";
  click(toggle);
  // The stored value becomes a JSON boolean, and the history's own setting follows.
  EXPECT_EQ(stored()["notifyConnections"], false);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(history->notifyConnections());
  click(toggle);
  EXPECT_EQ(stored()["notifyConnections"], true);
  EXPECT_TRUE(toggle->isChecked());
}

TEST_F(MainWindowSettingsTest, TheKeepAwakeSwitchStoresABooleanAndThePowerManagerFollows) {
  using AKind = PowerAssertions::Kind;
  // A string, not a boolean, so the setting reads as its default, on.
  settings().set("keepAwakeOnAC", "no");
  auto& v = open();
  model->start();
  settle();
  auto& s = v.settings();
  EXPECT_TRUE(model->keepAwakeOnAC());
  EXPECT_TRUE(s.keepAwakeToggle()->isChecked());
  EXPECT_EQ(s.keepAwakeCaption()->text(), "いま: 電源アダプタ。画面は消えます。ふたを閉じると眠ります。");
  // On mains power with the setting on, the power manager holds one system-sleep assertion.
  EXPECT_EQ(assertions->holding(AKind::preventSystemSleep), 1);

  click(s.keepAwakeToggle());
  EXPECT_EQ(stored()["keepAwakeOnAC"], false);
  EXPECT_FALSE(model->keepAwakeOnAC());
  EXPECT_FALSE(s.keepAwakeToggle()->isChecked());
  // Turning the switch off drops the assertion at once.
  EXPECT_EQ(assertions->holding(AKind::preventSystemSleep), 0);

  // On battery: stored, but no assertion until mains power returns.
  source->set(false);
  settle();
  EXPECT_EQ(s.keepAwakeCaption()->text(), "いま: バッテリー。画面は消えます。ふたを閉じると眠ります。");
  click(s.keepAwakeToggle());
  EXPECT_EQ(stored()["keepAwakeOnAC"], true);
  EXPECT_TRUE(s.keepAwakeToggle()->isChecked());
  EXPECT_EQ(assertions->holding(AKind::preventSystemSleep), 0);
  source->set(true);
  settle();
  EXPECT_EQ(assertions->holding(AKind::preventSystemSleep), 1);
  EXPECT_EQ(s.keepAwakeCaption()->text(), "いま: 電源アダプタ。画面は消えます。ふたを閉じると眠ります。");
}

TEST_F(MainWindowSettingsTest, TheLoginRowSwitchesTheLoginItem) {
  auto& v = open();
  auto* row = v.settings().loginItem();
  EXPECT_FALSE(row->on());
  click(row->toggle());
  EXPECT_TRUE(row->on());
  // Each click switches the login item, and the row reports the login item's state.
  EXPECT_EQ(loginItem.state, LoginItem::Status::enabled);
  click(row->toggle());
  EXPECT_FALSE(row->on());
  EXPECT_EQ(loginItem.state, LoginItem::Status::notRegistered);
}

TEST_F(MainWindowSettingsTest, TheServerFieldSavesTheTextAsTyped) {
  auto& v = open();
  auto& a = v.advanced();
  auto* field = a.urlField();
  // The field starts at the default address; saving is disabled while the field equals what is
  // stored.
  EXPECT_EQ(field->text().toStdString(), defaultRendezvous);
  EXPECT_EQ(field->placeholderText(), "https://example.com/lh/");
  EXPECT_FALSE(a.saveButton()->isEnabled());

  // Blanks around the address: stored trimmed, the field keeps them, so 保存 stays enabled.
  clearField(field);
  typeInto(field, " https://a.example/lh/ ");
  EXPECT_TRUE(a.saveButton()->isEnabled());
  click(a.saveButton());
  // setServer receives the text as typed, and settings hold it trimmed. The field keeps the
  // blanks, so it still differs from the stored value and 保存 stays enabled.
  EXPECT_EQ(remote.typed.back(), " https://a.example/lh/ ");
  EXPECT_EQ(stored()["rendezvousURL"], "https://a.example/lh/");
  EXPECT_EQ(field->text(), " https://a.example/lh/ ");
  EXPECT_TRUE(a.saveButton()->isEnabled());
  EXPECT_EQ(remote.restarts, 1);

  // Return in a field equal to what is stored still saves and restarts.
  clearField(field);
  typeInto(field, "https://a.example/lh/");
  // The field now equals the stored value, so the button is disabled, yet Return still calls
  // setServer and the count of restarts reaches 2.
  EXPECT_FALSE(a.saveButton()->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(remote.typed.back(), "https://a.example/lh/");
  EXPECT_EQ(remote.restarts, 2);

  // A pasted address with line breaks.
  QGuiApplication::clipboard()->setText("\r\nhttps://b.example/lh/\n");
  clearField(field);
  field->setFocus();
  QTest::keySequence(field, QKeySequence::Paste);
  settle();
  EXPECT_TRUE(field->text().contains("https://b.example/lh/"));
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(stored()["rendezvousURL"], "https://b.example/lh/");

  // Empty: remote access off, the code button disabled.
  clearField(field);
  // An empty field differs from the stored address, so saving is allowed; it stores an empty
  // string and disables the button again.
  EXPECT_TRUE(a.saveButton()->isEnabled());
  click(a.saveButton());
  EXPECT_EQ(stored()["rendezvousURL"], "");
  EXPECT_FALSE(a.saveButton()->isEnabled());
  EXPECT_EQ(v.remote().pill()->text(), "オフ");
  EXPECT_FALSE(v.remote().inviteButton()->isEnabled());

  // An unsaved address does not switch it back on.
  typeInto(field, "https://c.example/lh/");
  EXPECT_EQ(v.remote().pill()->text(), "オフ");
  EXPECT_FALSE(v.remote().inviteButton()->isEnabled());
}

TEST_F(MainWindowSettingsTest, AStoredURLOfAnotherTypeIsTheDefault) {
  // A stored number is not an address: the field shows the default and the remote pill shows the
  // preparing text.
  settings().set("rendezvousURL", 5);
  auto& v = open();
  EXPECT_EQ(v.advanced().urlField()->text().toStdString(), defaultRendezvous);
  EXPECT_FALSE(v.advanced().saveButton()->isEnabled());
  EXPECT_EQ(v.remote().pill()->text(), "準備中");
}

TEST_F(MainWindowSettingsTest, TheFingerprintShowsOnceListening) {
  auto& v = open();
  // The fingerprint row stays hidden until the server has started and loaded its identity.
  EXPECT_FALSE(v.advanced().fingerprintRow()->isVisible());
  model->start();
  settle();
  ASSERT_EQ(model->fingerprint(), sha256Hex(certificate));
  ASSERT_TRUE(v.advanced().fingerprintRow()->isVisible());
  // The row shows the first 16 hex characters of the certificate's SHA-256, and the text can be
  // selected with the mouse.
  EXPECT_EQ(v.advanced().fingerprint()->text().toStdString(), sha256Hex(certificate).substr(0, 16));
  EXPECT_TRUE(v.advanced().fingerprint()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

}  // namespace
