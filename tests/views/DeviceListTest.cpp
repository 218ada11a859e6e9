// The device list takes each new list by the devices' ids: a change of one device touches its
// row only, and rows come in, go and move exactly as the list says.
#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "app/views/DeviceList.h"
#include "app/views/HistoryViews.h"
#include "app/views/SettingsSections.h"
#include "records/Records.h"
#include "views/MainWindowFixture.h"

using namespace LH;
using namespace LHTest;

namespace {

// "a", "b3" (last use 3), "c~" (renamed): short codes for the devices of a case.
std::vector<PairedDevice> devices(std::initializer_list<const char*> codes) {
  std::vector<PairedDevice> out;
  for (std::string code : codes) {
    PairedDevice d{code.substr(0, 1), "端末 " + code.substr(0, 1), std::nullopt, std::nullopt};
    if (code.size() > 1 && code[1] == '~') d.name += "（新）";
    if (code.size() > 1 && std::isdigit(static_cast<unsigned char>(code[1]))) d.lastUsed = code[1] - '0';
    out.push_back(d);
  }
  return out;
}

struct Change {
  const char* what;
  std::vector<PairedDevice> before, after;
  int inserted, removed, moved, changed;
};

class DeviceListChange : public ::testing::TestWithParam<Change> {};

TEST_P(DeviceListChange, TouchesOnlyTheRowsThatDiffer) {
  viewApp();
  const Change& c = GetParam();
  DeviceListModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setDevices(c.before);
  // Each row that stays is followed by id through the change.
  std::vector<QPersistentModelIndex> kept;
  for (int row = 0; row < model.rowCount(); ++row) kept.emplace_back(model.index(row));

  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted), removed(&model, &QAbstractItemModel::rowsRemoved),
      moved(&model, &QAbstractItemModel::rowsMoved), changed(&model, &QAbstractItemModel::dataChanged),
      reset(&model, &QAbstractItemModel::modelReset), layout(&model, &QAbstractItemModel::layoutChanged);
  model.setDevices(c.after);

  EXPECT_EQ(model.devices(), c.after);
  EXPECT_EQ(inserted.count(), c.inserted);
  EXPECT_EQ(removed.count(), c.removed);
  EXPECT_EQ(moved.count(), c.moved);
  EXPECT_EQ(changed.count(), c.changed);
  EXPECT_EQ(reset.count() + layout.count(), 0);
  for (size_t i = 0; i < kept.size(); ++i) {
    const std::string id = c.before[i].id;
    bool stays = std::any_of(c.after.begin(), c.after.end(), [&](const PairedDevice& d) { return d.id == id; });
    ASSERT_EQ(kept[i].isValid(), stays) << id;
    if (stays) EXPECT_EQ(model.device(kept[i].row()).id, id);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceListChange,
    ::testing::Values(
        Change{"same", devices({"a3", "b2", "c1"}), devices({"a3", "b2", "c1"}), 0, 0, 0, 0},
        Change{"new pairing at the top", devices({"a3", "b2", "c1"}), devices({"d4", "a3", "b2", "c1"}), 1, 0, 0, 0},
        Change{"token login moves one up", devices({"a5", "b4", "c3", "d2"}), devices({"c6", "a5", "b4", "d2"}), 0, 0, 1, 1},
        Change{"renamed only", devices({"a", "b", "c"}), devices({"a", "b~", "c"}), 0, 0, 0, 1},
        Change{"one revoked", devices({"a", "b", "c", "d"}), devices({"a", "c", "d"}), 0, 1, 0, 0},
        Change{"neighbours revoked", devices({"a", "b", "c", "d", "e"}), devices({"a", "e"}), 0, 1, 0, 0},
        Change{"revoke all", devices({"a", "b", "c"}), devices({}), 0, 1, 0, 0},
        Change{"reversed", devices({"a", "b", "c", "d"}), devices({"d", "c", "b", "a"}), 0, 0, 3, 0},
        Change{"all new", devices({"a", "b"}), devices({"c", "d", "e"}), 3, 1, 0, 0},
        Change{"from nothing", devices({}), devices({"a", "b"}), 2, 0, 0, 0},
        Change{"one in the middle moves up, the ends kept", devices({"a9", "b8", "c7", "d6", "e5"}),
               devices({"a9", "d8", "b8", "c7", "e5"}), 0, 0, 1, 1},
        Change{"one in between the ends", devices({"a", "b", "c"}), devices({"a", "x", "b", "c"}), 1, 0, 0, 0},
        Change{"the last one revoked", devices({"a", "b", "c"}), devices({"a", "b"}), 0, 1, 0, 0},
        Change{"in, out, up and renamed at once", devices({"a", "b", "c", "d"}), devices({"e", "d~", "a", "c"}), 1, 1, 1,
               1}),
    [](const auto& info) {
      std::string name;
      for (char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(DeviceListConnected, OnlyTheFirstRowOfTheConnectedNameAndTheRowThatLostItIsTold) {
  viewApp();
  DeviceListModel model;
  model.setDevices(devices({"a2", "b1"}));
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  model.setConnected("端末 b");
  EXPECT_FALSE(model.showsConnected(0));
  EXPECT_FALSE(model.showsConnected(1));
  EXPECT_EQ(changed.count(), 0);

  // b logs in: it comes first and carries the pill; a's row is told it lost nothing.
  model.setDevices(devices({"b3", "a2"}));
  EXPECT_TRUE(model.showsConnected(0));
  EXPECT_EQ(model.data(model.index(0), Qt::DisplayRole).toString(), "端末 b、最後に使った日時: " + historyDate(3) + "、接続中");
  changed.clear();
  // a logs in while b is shown as connected: the pill leaves b's row, which is told.
  model.setDevices(devices({"a4", "b3"}));
  EXPECT_FALSE(model.showsConnected(0));
  ASSERT_GE(changed.count(), 1);
  EXPECT_EQ(changed.last().at(0).value<QModelIndex>().row(), 1);
}

// Over the real model and pairing store: a token login at the next tick moves its row to the top
// and repaints it; every other row is the same row as before.
class DeviceListWindowTest : public MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    settings().set("designStyle", "normal");
  }
};

TEST_F(DeviceListWindowTest, ALoginTouchesOneRow) {
  auto& v = open();
  model->start();
  settle();
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    tokens.push_back(pair("端末 " + std::to_string(i), "dev-" + std::to_string(i)));
    main->advance(0.01);  // distinct last uses
  }
  DeviceListModel& rows = v.devices().list()->devices();
  ASSERT_EQ(rows.rowCount(), 5);
  ASSERT_EQ(rows.device(4).name, "端末 0");
  std::vector<QPersistentModelIndex> kept;
  for (int row = 0; row < 5; ++row) kept.emplace_back(rows.index(row));
  QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted), removed(&rows, &QAbstractItemModel::rowsRemoved),
      moved(&rows, &QAbstractItemModel::rowsMoved), changed(&rows, &QAbstractItemModel::dataChanged),
      reset(&rows, &QAbstractItemModel::modelReset);

  // The oldest device logs in with its token; the model's tick brings it.
  Pairings::touch(tokens[0], "端末 0", "dev-0");
  main->advance(1.0);
  settle();
  EXPECT_EQ(rows.device(0).name, "端末 0");
  EXPECT_EQ(moved.count(), 1);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(inserted.count() + removed.count() + reset.count(), 0);
  for (int row = 0; row < 4; ++row) EXPECT_EQ(rows.device(kept[row].row()).name, "端末 " + std::to_string(4 - row));

  // A code login pairs a new device: one row in at the top.
  pair("端末 5", std::nullopt);
  EXPECT_EQ(rows.rowCount(), 6);
  EXPECT_EQ(rows.device(0).name, "端末 5");
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_EQ(moved.count() + removed.count() + reset.count(), 1);
  EXPECT_EQ(v.devices().list()->height(), 6 * DeviceRowDelegate::rowHeight());
}

// The model and the rows after each kind of change, the store telling the changed devices where
// it can: they equal the list a whole new reading of the file gives.
TEST_F(DeviceListWindowTest, RowsTakenUpByTheChangedDevicesEqualAWholeReading) {
  power = std::make_unique<PowerManager>(source, assertions, settings(), *main);
  auto p = parts();
  p.devicesGeneration = [] { return Pairings::generation(); };
  int wholeReads = 0;
  p.devices = [&wholeReads] {
    ++wholeReads;
    return Pairings::devices();
  };
  p.devicesChangedSince = [](uint64_t since) { return Pairings::changesSince(since); };
  model = std::make_unique<HostModel>(p);
  auto& v = open();
  model->start();
  settle();
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) {
    tokens.push_back(Pairings::add("端末 " + std::to_string(i), "dev-" + std::to_string(i)));
    main->advance(1.0);
    settle();
  }
  DeviceListModel& rows = v.devices().list()->devices();
  const auto file = settings().file();
  int rewrites = 0;
  struct Case {
    const char* name;
    std::function<void()> change;
    bool readWhole;
  };
  const std::vector<Case> cases = {
      {"a new pairing", [] { Pairings::add("端末 新", "dev-new"); }, false},
      {"a token login from the middle", [&] { Pairings::touch(tokens[2], "端末 2", "dev-2"); }, false},
      {"a token login under a new name", [&] { Pairings::touch(tokens[0], "端末 0（改）", "dev-0"); }, false},
      {"a pairing that replaces one of its device id", [&] { tokens[4] = Pairings::add("端末 4（再）", "dev-4"); }, false},
      {"two logins between two ticks", [&] {
         Pairings::touch(tokens[1], "端末 1", "dev-1");
         Pairings::add("端末 7", std::nullopt);
       }, false},
      {"another setting", [&] { settings().set("designStyle", "dark"); }, false},
      {"a pairing revoked", [&] { Pairings::revoke(sha256Hex(tokens[3])); }, false},
      {"renamed by another process, then a login", [&] {
         Settings(file).update([&](Json& root) {
           root["pairedDevices"][sha256Hex(tokens[5])] = "手で直した名前";
           return true;
         });
         Pairings::touch(tokens[2], "端末 2", "dev-2");
       }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int readsBefore = wholeReads;
    c.change();
    main->advance(1.0);
    settle();
    EXPECT_EQ(wholeReads > readsBefore, c.readWhole);
    const auto kept = model->devices();
    const auto shown = rows.devices();
    // Another process writes: the store reads the file whole.
    Settings(file).set("rewrites", ++rewrites);
    const auto whole = Pairings::devices();
    EXPECT_EQ(kept, whole);
    ASSERT_EQ(shown.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i)
      EXPECT_EQ(shown[i], (PairedDevice{whole[i].id, whole[i].name, whole[i].lastUsed, whole[i].shortId})) << i;
    main->advance(1.0);
    settle();
  }
}

}  // namespace
