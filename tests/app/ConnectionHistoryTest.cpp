/*
 * Tests ConnectionHistory and PeerRoute against a fake clock and notifier. They cover how entries
 * are recorded, ordered, pruned and read back from damaged files, and how the file is replaced so
 * that a reader only ever sees a whole one. They also cover how notices are throttled per label
 * and kind, how peer addresses become route labels, and how old log lines are trimmed. Fixture
 * tests run history calls on the fixture's main-thread queue through onMain, and fileJson flushes
 * every live history before reading. One test runs this binary again as a child writer, which
 * historyChild catches during static initialization, before any test starts.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/PeerRoute.h"
#include "fakes/FakeClock.h"
#include "app/ConnectionHistory.h"
#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Paths.h"
#include "base/StorageHealth.h"
#include "fakes/FakeNotifier.h"
#include "support/MainThreadFixture.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using namespace LH;
using Kind = ConnectionHistory::Kind;
namespace fs = std::filesystem;

namespace {

// Run again by recordInChild: record the entries and end before any test runs. It comes before
// gHome so that the child keeps the home its parent made.
const bool historyChild = [] {
  // Only recordInChild sets both variables; in a normal run the lambda returns false and the tests
  // go on.
  const char* file = getenv("LH_HISTORY_CHILD_FILE");
  const char* count = getenv("LH_HISTORY_CHILD_COUNT");
  if (!file || !count) return false;
  // The child installs its own queue-backed main thread, because the history below is built and
  // used on it.
  auto childMain = std::make_shared<QueueMainThread>();
  MainThread::install(childMain);
  LHTest::FakeClock c;
  auto quiet = std::make_shared<LHTest::FakeNotifier>();
  childMain->queue().sync([&] {
    ConnectionHistory history(file, quiet, c);
    // Each record moves the fake clock one second forward, so dates rise. The names d0, d1, ...
    // let the parent check which entries survived the 2,000 cap.
    for (int i = 0, n = std::atoi(count); i < n; ++i) {
      c.t += 1;
      history.record(Kind::connected, "d" + std::to_string(i), "同じ Wi-Fi・192.168.1.20");
    }
  });
  // _exit skips exit handlers and static destructors. Because this runs before gHome is
  // constructed, the child never sets up a home of its own.
  _exit(0);
}();

// One temporary home for the whole test process, created during static initialization after
// historyChild.
LHTest::TempHome gHome;


class ConnectionHistoryTest : public LHTest::MainThreadFixture<> {
 protected:
  void SetUp() override {
    MainThreadFixture::SetUp();
    // The log goes to a file in the per-test directory, so tests can read what was logged.
    Log::setFile(dir / "host.log");
  }
  void TearDown() override {
    // Pending log output is flushed before the main-thread fixture is torn down.
    Log::flush();
    MainThreadFixture::TearDown();
  }

  // Builds the history on the main thread and keeps only a weak reference to it. fileText can then
  // flush it later without keeping it alive, and a test can reset its pointer to act out a
  // restart.
  std::shared_ptr<ConnectionHistory> open() {
    std::shared_ptr<ConnectionHistory> history =
        main->queue().sync([&] { return std::make_unique<ConnectionHistory>(file(), notifier, clock); });
    opened.push_back(history);
    return history;
  }
  void onMain(const std::function<void()>& f) { main->queue().sync(f); }
  fs::path file() const { return dir / "history.json"; }
  // Reads the file once every saved state has been written.
  Json fileJson() { return Json::parse(fileText(), nullptr, false); }
  // Histories that have already been destroyed are skipped; each live one is flushed so its
  // pending saves reach the file before it is read.
  std::string fileText() {
    for (auto& weak : opened)
      if (auto h = weak.lock()) h->flush();
    return LHTest::readFile(file());
  }
  std::vector<std::weak_ptr<ConnectionHistory>> opened;

  LHTest::TempDir dir;
  std::shared_ptr<LHTest::FakeNotifier> notifier = std::make_shared<LHTest::FakeNotifier>();
  LHTest::FakeClock clock;
};

TEST(ConnectionHistoryKind, RawValues) {
  struct {
    Kind kind;
    const char* raw;
  } cases[] = {{Kind::connected, "connected"}, {Kind::registered, "registered"}, {Kind::wrongCode, "wrongCode"},
               {Kind::locked, "locked"},       {Kind::revoked, "revoked"},       {Kind::badInvite, "badInvite"},
               {Kind::lockedOut, "lockedOut"}};
  size_t i = 0;
  for (const auto& c : cases) {
    // allKinds must list the kinds in the same order as these cases.
    EXPECT_EQ(ConnectionHistory::allKinds[i++], c.kind);
    EXPECT_EQ(ConnectionHistory::rawValue(c.kind), c.raw);
    EXPECT_EQ(ConnectionHistory::kind(c.raw), c.kind);
  }
  // kind() matches raw names exactly, so a name that differs only in case gives nothing.
  EXPECT_FALSE(ConnectionHistory::kind("Connected"));
}

TEST_F(ConnectionHistoryTest, RecordWritesTheFileNewestFirst) {
  auto history = open();
  // Opening asks the notifier for permission exactly once.
  EXPECT_EQ(notifier->permissionRequests(), 1);
  int changes = 0;
  onMain([&] { history->observe([&] { ++changes; }); });
  onMain([&] { history->record(Kind::connected, "iPhone（ID ABCD）", "同じ Wi-Fi・192.168.1.20"); });
  // Moving the clock 0.25 s forward gives the second entry a later date, so the newest-first order
  // can be checked.
  clock.t += 0.25;
  // From another thread the record is handed to the main thread.
  history->record(Kind::wrongCode, "iPad", "外から・203.0.113.9");
  // An empty task on the main queue is expected to run after the handed-over record, so the checks
  // below see that record.
  onMain([] {});
  EXPECT_GE(changes, 2);

  std::string text = fileText();
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file must be readable and writable by its owner only: mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Compact: no white space between tokens.
  bool inString = false, escape = false, spaced = false;
  // Tracks whether each character is inside a JSON string, so spaces inside values such as "同じ
  // Wi-Fi" don't count. Any white space outside a string marks the file as not compact.
  for (char c : text) {
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      spaced = true;
    }
  }
  EXPECT_FALSE(spaced) << text;
  Json json = fileJson();
  ASSERT_TRUE(json.is_array());
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["kind"], "wrongCode");
  EXPECT_EQ(json[1]["kind"], "connected");
  EXPECT_EQ(json[1]["device"], "iPhone（ID ABCD）");
  EXPECT_EQ(json[1]["route"], "同じ Wi-Fi・192.168.1.20");
  // Dates are stored relative to referenceDateOffset. The fake clock starts at 1,800,000,000 s, so
  // the first entry holds that minus the offset, and the second holds a value 0.25 s later.
  EXPECT_DOUBLE_EQ(json[1]["date"].get<double>(), 1'800'000'000.0 - referenceDateOffset);
  EXPECT_DOUBLE_EQ(json[0]["date"].get<double>(), 1'800'000'000.25 - referenceDateOffset);
  for (const auto& e : json) {
    // Every entry has exactly five keys: id, date, kind, device and route.
    EXPECT_EQ(e.size(), 5u);
    std::string id = e["id"];
    // Ids are upper-case version-4 UUID text: 36 characters, with the version digit '4' at index
    // 14.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    for (char c : id) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'A' && c <= 'F')) << id;
  }
  EXPECT_NE(json[0]["id"], json[1]["id"]);

  // Text from peers is escaped; a new run reads the same entries back.
  onMain([&] { history->record(Kind::revoked, "quote\" back\\ tab\t nul\x01 </script>", "r\n"); });
  EXPECT_EQ(fileJson()[0]["device"], "quote\" back\\ tab\t nul\x01 </script>");
  auto again = open();
  onMain([&] { EXPECT_EQ(again->entries(), history->entries()); });
  // A device name that is not valid UTF-8 must still leave a parseable array, now holding four
  // entries.
  onMain([&] { history->record(Kind::revoked, "bad \xff utf-8", "r"); });
  EXPECT_TRUE(fileJson().is_array());
  EXPECT_EQ(fileJson().size(), 4u);
}

TEST_F(ConnectionHistoryTest, PruneKeepsThirtyDaysAndTwoThousandEntries) {
  auto history = open();
  onMain([&] {
    std::vector<ConnectionHistory::Entry> list;
    // Newest first: 2,000 recent entries, then one exactly at the cut-off and one a moment older.
    for (int i = 0; i < 1998; ++i) list.push_back({"", clock.t - i, Kind::connected, "d" + std::to_string(i), "r"});
    list.push_back({"", clock.t - ConnectionHistory::maxAge, Kind::locked, "edge", "r"});
    // "old" is 0.001 s past the cut-off, so it is the only entry prune removes.
    list.push_back({"", clock.t - ConnectionHistory::maxAge - 0.001, Kind::locked, "old", "r"});
    for (auto& e : list) e.id = "00000000-0000-4000-8000-000000000000";
    history->setEntries(list);
    history->prune();
    // 1,999 entries remain: "old" went by age, and "edge" stays because an entry exactly maxAge
    // old is kept.
    ASSERT_EQ(history->entries().size(), 1999u);
    EXPECT_EQ(history->entries().back().device, "edge");
    // This record fills the list to the 2,000 cap.
    history->record(Kind::connected, "new", "r");
    ASSERT_EQ(history->entries().size(), 2000u);
    // At the cap, each new record drops the oldest entry, here "edge", which leaves d1997 at the
    // back.
    history->record(Kind::connected, "newer", "r");
    // The oldest went first.
    ASSERT_EQ(history->entries().size(), 2000u);
    EXPECT_EQ(history->entries().back().device, "d1997");
    EXPECT_EQ(history->entries().front().device, "newer");
  });
  EXPECT_EQ(fileJson().size(), 2000u);
  // One second later the oldest entry, d1997, is about 1,998 s old, far inside maxAge, so prune
  // changes nothing.
  clock.t += 1;
  onMain([&] { history->prune(); });
  EXPECT_EQ(fileJson().size(), 2000u);  // "edge" had already gone with the count limit
}

// Twelve entries as the host writes them, then one spoiled: what can be read stays, the file is
// kept aside as history.json.bad, and the next record writes the rest with the new entry.
TEST_F(ConnectionHistoryTest, WhatCannotBeReadIsSkippedAndTheFileKeptAside) {
  // Builds entry i as the host writes it: a fixed UUID prefix with i padded to twelve digits, a
  // date i minutes older, and a Japanese device name.
  auto entry = [&](int i) {
    char id[40];
    std::snprintf(id, sizeof id, "0F8B5E2A-1C3D-4E5F-8A9B-%012d", i);
    return Json{{"id", id}, {"date", clock.t - referenceDateOffset - 60.0 * i}, {"kind", "connected"},
                {"device", "端末 " + std::to_string(i)}, {"route", "同じ Wi-Fi・192.168.1.20"}};
  };
  // The file with entry 5 as `fifth` gives it (a text, so it may be no JSON at all).
  auto twelve = [&](const std::function<std::string(Json)>& fifth) {
    // Joins the twelve entries into a JSON array by hand, so entry 5 can be any text, even text
    // that is not JSON.
    std::string text = "[";
    for (int i = 0; i < 12; ++i) {
      if (i) text += ',';
      text += i == 5 ? fifth(entry(i)) : entry(i).dump();
    }
    return text + "]";
  };
  // Entry 5 with one key set to a new value, or removed when the value is JSON null.
  auto with = [&](const char* key, Json value) {
    return twelve([=](Json e) {
      if (value.is_null()) e.erase(key);
      else e[key] = value;
      return e.dump();
    });
  };
  const std::string whole = twelve([](Json e) { return e.dump(); });
  struct Case {
    const char* name;
    std::string content;
    size_t kept;
    bool movedAside;
  };
  // kept is how many entries a lenient read recovers: entries 0 to 8 when the text is cut inside
  // entry 9, and 0 to 9 when it is cut after the comma before entry 10. movedAside tells whether
  // the original text is copied to history.json.bad. An empty file counts as a fresh history, not
  // as damage.
  const std::vector<Case> cases = {
      {"whole", whole, 12, false},
      {"an unknown kind", with("kind", "hacked"), 11, true},
      {"a bad UTF-8 byte", twelve([](Json e) {
         // Replaces only the first of the UTF-8 bytes of "端末" with 0xFF, which leaves an invalid
         // sequence in entry 5's device name.
         std::string t = e.dump();
         return t.replace(t.find("端末"), 1, "\xFF");
       }), 11, true},
      {"a missing key", with("route", nullptr), 11, true},
      {"a date as text", with("date", "yesterday"), 11, true},
      {"an id that is no UUID", with("id", "1234"), 11, true},
      {"no object", twelve([](Json) { return std::string("17"); }), 11, true},
      {"cut off inside entry 9", whole.substr(0, whole.find("端末 9")), 9, true},
      {"cut off between entries", whole.substr(0, whole.find("{", whole.find("端末 9"))), 10, true},
      {"not a list", "{}", 0, true},
      {"not JSON", "[{\"id\":", 0, true},
      {"empty", "", 0, false},
  };
  const fs::path bad = dir / "history.json.bad";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The .bad file is removed first, so each case shows whether it created one.
    fs::remove(bad);
    LHTest::writeFile(file(), c.content);
    auto history = open();
    onMain([&] { EXPECT_EQ(history->entries().size(), c.kept); });
    // The static read must agree with what the opened history holds.
    EXPECT_EQ(ConnectionHistory::read(c.content).entries.size(), c.kept);
    EXPECT_EQ(fs::exists(bad), c.movedAside);
    if (c.movedAside) {
      EXPECT_EQ(LHTest::readFile(bad), c.content) << "kept for rescue, never overwritten";
      EXPECT_EQ(fileJson().size(), c.kept) << "what was read is written at once";
    }
    // A record after opening builds on what was kept and puts the new entry first.
    onMain([&] { history->record(Kind::registered, "new", "r"); });
    ASSERT_EQ(fileJson().size(), c.kept + 1);
    EXPECT_EQ(fileJson()[0]["device"], "new");
    // Dropping the history and the weak list makes the next case open the file afresh.
    history.reset();
    opened.clear();
  }
  Log::flush();
  // The eleven-entry cases must log how many entries were skipped and how many remain.
  EXPECT_NE(LHTest::readFile(dir / "host.log").find("history.json のうち読めない 1 件を飛ばし、11 件を残しました"), std::string::npos);
  // Clears the storage-health notice that the damaged files raised, so later tests start without
  // it.
  StorageHealth::clear("history-damaged");
}

TEST_F(ConnectionHistoryTest, EntriesAreReadWithKeysInAnyOrderAndExtraKeys) {
  Json good = Json::array({Json{{"id", "0f8b5e2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b"}, {"date", 820000000}, {"kind", "revoked"},
                                {"device", "d"}, {"route", "r"}, {"extra", true}}});
  // Keys in any order, a lower-case id, an integer date and extra keys are fine.
  clock.t = 820000000 + referenceDateOffset + 10;
  LHTest::writeFile(file(), good.dump());
  auto history = open();
  onMain([&] {
    ASSERT_EQ(history->entries().size(), 1u);
    // A lower-case id is turned into upper case when read.
    EXPECT_EQ(history->entries()[0].id, "0F8B5E2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B");
    EXPECT_EQ(history->entries()[0].kind, Kind::revoked);
    // An integer date is accepted and becomes an absolute time by adding referenceDateOffset.
    EXPECT_DOUBLE_EQ(history->entries()[0].date, 820000000 + referenceDateOffset);
  });
}

TEST_F(ConnectionHistoryTest, ConnectionNoticesAtMostEveryFiveMinutesPerLabel) {
  auto history = open();
  auto count = [&] { return notifier->posted().size(); };
  onMain([&] {
    history->record(Kind::connected, "Phone", "r");
    // 299 s later the same label is still inside its interval, so no second notice is posted.
    clock.t += 299;
    history->record(Kind::connected, "Phone", "r");
    EXPECT_EQ(count(), 1u);
    clock.t += 1;  // 300 s after the first notice
    history->record(Kind::connected, "Phone", "r");
    EXPECT_EQ(count(), 2u);
    // Another label has its own interval and is told at once.
    history->record(Kind::connected, "Tablet", "r");
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(history->entries().size(), 4u);  // every attempt is still recorded
  });
  auto posted = notifier->posted();
  EXPECT_EQ(posted[0].title, "Lumenhaven");
  EXPECT_EQ(posted[0].body, "「Phone」がつながりました（r）");
  // Connection notices make no sound.
  EXPECT_FALSE(posted[0].sound);
}

TEST_F(ConnectionHistoryTest, SwitchedOffConnectionNoticesAreNotNoted) {
  auto history = open();
  // With connection notices off, a connected record posts nothing and notes no label, while
  // registered and wrongCode still post.
  Settings::shared().set("notifyConnections", false);
  onMain([&] {
    history->record(Kind::connected, "Phone", "r");
    EXPECT_TRUE(history->lastConnectNotice().empty());
    history->record(Kind::registered, "Phone", "r");
    history->record(Kind::wrongCode, "Phone", "r");
  });
  EXPECT_EQ(notifier->posted().size(), 2u);
  Settings::shared().set("notifyConnections", "yes");  // not a boolean: counts as on
  onMain([&] { history->record(Kind::connected, "Phone", "r"); });
  ASSERT_EQ(notifier->posted().size(), 3u);
  EXPECT_EQ(notifier->posted()[2].body, "「Phone」がつながりました（r）");
}

TEST_F(ConnectionHistoryTest, RepeatedFailuresOfOneLabelAndKindAreNotedOnce) {
  auto history = open();
  onMain([&] {
    // Five wrong-code attempts under one label within the interval post one notice. locked is
    // another kind and posts its own, and so does another label.
    for (int i = 0; i < 5; ++i) history->record(Kind::wrongCode, "Intruder", "外から・198.51.100.7");
    history->record(Kind::locked, "Intruder", "外から・198.51.100.7");
    history->record(Kind::wrongCode, "Other", "外から・198.51.100.8");
    clock.t += 300;
    // After 300 s the same label and kind post again.
    history->record(Kind::wrongCode, "Intruder", "外から・198.51.100.7");
    // Registering twice posts twice, so registered notices are not throttled here. Failure notices
    // make a sound and the registered notice does not.
    history->record(Kind::registered, "Phone", "r");
    history->record(Kind::registered, "Phone", "r");
  });
  auto posted = notifier->posted();
  ASSERT_EQ(posted.size(), 6u);
  EXPECT_EQ(posted[0].title, "Lumenhaven: 接続コードの間違い");
  EXPECT_EQ(posted[0].body, "登録していない端末「Intruder」が、違う接続コードで接続しようとしました（外から・198.51.100.7）");
  EXPECT_TRUE(posted[0].sound);
  EXPECT_EQ(posted[1].title, "Lumenhaven: 受け付けを一時停止");
  EXPECT_EQ(posted[4].title, "Lumenhaven");
  EXPECT_FALSE(posted[4].sound);
}

// A stranger can make up a new name for every failed attempt, and a host that runs for months
// meets ever new device labels: the noted labels stay few, while every attempt is still
// recorded; a label noted more than 300 s ago is forgotten.
TEST_F(ConnectionHistoryTest, MadeUpNamesKeepTheNoticesBounded) {
  // Each case records 100,000 new labels. wrongCode attempts 1 ms apart all fall inside one
  // interval, and the noted failures stay at maxFailureNotices or fewer. Connections 0.1 s apart
  // span about 10,000 s, so each label may be told; with a 300 s interval the labels kept stay at
  // 6,001 or fewer.
  constexpr int names = 100'000;
  constexpr double interval = ConnectionHistory::noticeInterval;
  struct Case {
    Kind kind;
    double step;  // seconds between two attempts
    size_t maxNoted, maxPosted;
    size_t (*noted)(const ConnectionHistory&);
    const char* lastBody;  // the notice for "名前0" once it is forgotten
  } cases[] = {
      {Kind::wrongCode, 0.001, ConnectionHistory::maxFailureNotices, ConnectionHistory::maxFailureNotices,
       [](const ConnectionHistory& h) { return h.failureNoticeCount(); },
       "登録していない端末「名前0」が、違う接続コードで接続しようとしました（外から・198.51.100.7）"},
      // Every new label is told; the labels kept are at most those of the last two intervals.
      {Kind::connected, 0.1, size_t(2 * interval / 0.1) + 1, size_t(names),
       [](const ConnectionHistory& h) { return h.lastConnectNotice().size(); },
       "「名前0」がつながりました（外から・198.51.100.7）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ConnectionHistory::rawValue(c.kind)));
    auto history = open();
    const size_t before = notifier->posted().size();
    size_t mostNoted = 0;
    onMain([&] {
      for (int i = 0; i < names; ++i) {
        clock.t += c.step;
        history->record(c.kind, "名前" + std::to_string(i), "外から・198.51.100.7");
        // Keeps the largest count of noted labels seen after any record, not only the final one.
        mostNoted = std::max(mostNoted, c.noted(*history));
      }
      // Only the newest maxEntries entries survive, newest first.
      EXPECT_EQ(history->entries().size(), ConnectionHistory::maxEntries);
      EXPECT_EQ(history->entries().front().device, "名前" + std::to_string(names - 1));
    });
    EXPECT_LE(mostNoted, c.maxNoted);
    const size_t posted = notifier->posted().size() - before;
    EXPECT_GE(posted, 1u);
    EXPECT_LE(posted, c.maxPosted);
    EXPECT_EQ(fileJson()[0]["device"], "名前" + std::to_string(names - 1));

    // One more interval later "名前0" has been forgotten, so recording it posts a notice again, and
    // it is then the only noted label.
    clock.t += interval;
    onMain([&] {
      history->record(c.kind, "名前0", "外から・198.51.100.7");
      EXPECT_EQ(c.noted(*history), 1u);
    });
    ASSERT_EQ(notifier->posted().size(), before + posted + 1);
    EXPECT_EQ(notifier->posted().back().body, c.lastBody);
  }
}

// The file follows every kind of change, also across a restart.
// A full disk: the entries wait in memory and are all written once there is room; the log and
// the window say meanwhile that the history cannot be saved.
TEST_F(ConnectionHistoryTest, AFullDiskLosesNoEntryAndSaysSo) {
  LHTest::SmallDisk disk(dir / "data", LHTest::SmallDisk::Kind::tmpfs, 64);
  // Mounting the small tmpfs needs root; without it the test is skipped.
  if (!disk.available()) GTEST_SKIP() << "needs root to mount a small file system";
  const fs::path path = disk.path() / "history.json";
  // Built directly rather than through open(), so it is not in the weak list, and written()
  // flushes it itself.
  std::shared_ptr<ConnectionHistory> history =
      main->queue().sync([&] { return std::make_shared<ConnectionHistory>(path, notifier, clock); });
  auto written = [&] {
    history->flush();
    return Json::parse(LHTest::readFile(path), nullptr, false).size();
  };
  onMain([&] { history->record(Kind::connected, "a", "r"); });
  ASSERT_EQ(written(), 1u);
  // With the disk full, the three records stay in memory and the file still holds only "a".
  disk.fill();
  for (const char* device : {"b", "c", "d"}) onMain([&] { history->record(Kind::connected, device, "r"); });
  EXPECT_EQ(written(), 1u);
  // One notice says that the history cannot be saved.
  EXPECT_EQ(StorageHealth::notices(), std::vector<std::string>{"接続の履歴を保存できません（ディスクがいっぱいです）"});
  disk.free();
  // Once there is room again, the next record writes all five entries and clears the notice.
  onMain([&] { history->record(Kind::wrongCode, "e", "r"); });
  EXPECT_EQ(written(), 5u);
  EXPECT_TRUE(StorageHealth::notices().empty());
  Log::flush();
  std::string log = LHTest::readFile(dir / "host.log");
  // find equal to rfind means the full-disk message was logged only once.
  EXPECT_EQ(log.find("接続の履歴を保存できません（ディスクがいっぱいです）"), log.rfind("接続の履歴を保存できません（ディスクがいっぱいです）")) << "said once";
  EXPECT_NE(log.find("接続の履歴をまた保存できるようになりました"), std::string::npos);
  // The history is destroyed on the main thread, where it was created.
  main->queue().sync([&] { history.reset(); });
}

TEST_F(ConnectionHistoryTest, TheFileFollowsEveryChange) {
  auto history = open();
  auto devices = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.value("device", ""));
    return out;
  };
  auto entryDevices = [&](ConnectionHistory& h) {
    std::vector<std::string> out;
    onMain([&] {
      for (const auto& e : h.entries()) out.push_back(e.device);
    });
    return out;
  };
  // Builds an entry of kind revoked with the given age in seconds, sharing one placeholder id with
  // the others.
  auto entry = [&](const std::string& device, double age) {
    return ConnectionHistory::Entry{"00000000-0000-4000-8000-000000000000", clock.t - age, Kind::revoked, device, "r"};
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> expected;
  } steps[] = {
      {"records", [&] { for (auto d : {"a", "b", "c"}) history->record(Kind::connected, d, "r"); }, {"c", "b", "a"}},
      {"a list, older entries among newer",
       [&] { history->setEntries({entry("new", 10), entry("old", ConnectionHistory::maxAge - 5), entry("mid", 20)}); },
       {"new", "old", "mid"}},
      {"time passes, then a prune",
       [&] {
         // Ten seconds move "old" from five seconds inside maxAge to five seconds past it.
         clock.t += 10;
         history->prune();
       },
       {"new", "mid"}},
      {"a record after the prune", [&] { history->record(Kind::lockedOut, "d", "r"); }, {"d", "new", "mid"}},
      {"cleared", [&] { history->setEntries({}); }, {}},
      {"a record after clearing", [&] { history->record(Kind::locked, "e", "r"); }, {"e"}},
  };
  // Each step changes the history on the main thread. The list in memory and the saved file must
  // then name the same devices in the same order.
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    onMain(step.change);
    EXPECT_EQ(entryDevices(*history), step.expected);
    EXPECT_EQ(devices(fileJson()), step.expected);
  }

  // A new run goes on from what it read.
  history.reset();
  auto again = open();
  onMain([&] { again->record(Kind::connected, "f", "r"); });
  EXPECT_EQ(devices(fileJson()), (std::vector<std::string>{"f", "e"}));
}

TEST(ConnectionHistoryText, NotificationTitlesAndBodies) {
  struct {
    Kind kind;
    const char* title;
    const char* body;
  } cases[] = {
      {Kind::connected, "Lumenhaven", "「D」がつながりました（R）"},
      {Kind::registered, "Lumenhaven",
       "新しい端末「D」を登録しました（R）。心当たりがなければ、Lumenhaven Host で登録を解除してください"},
      {Kind::wrongCode, "Lumenhaven: 接続コードの間違い",
       "登録していない端末「D」が、違う接続コードで接続しようとしました（R）"},
      {Kind::locked, "Lumenhaven: 受け付けを一時停止",
       "接続コードの間違いが続いたため、コードでの接続を一時的に止めました（R）"},
      {Kind::revoked, "Lumenhaven: 解除した端末からの接続", "登録を解除した端末「D」が接続しようとしました（R）"},
      {Kind::badInvite, "Lumenhaven: 無効な登録用コード",
       "使用済みか期限切れの登録用コードで、接続しようとしました（R）"},
      {Kind::lockedOut, "Lumenhaven: 停止中の接続を拒否",
       "受け付けを止めている間に、接続しようとした端末がありました（R）"}};
  // Each kind has its own title; D and R are filled in as the device and the route.
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionHistory::notificationTitle(c.kind), c.title);
    EXPECT_EQ(ConnectionHistory::notificationBody(c.kind, "D", "R"), c.body);
  }
}

TEST(ConnectionHistoryRoute, LabelsAndSuffixes) {
  struct {
    const char* host;
    const char* label;
    const char* suffix;
  } cases[] = {{"127.0.0.1", "同じ Wi-Fi", "・127.0.0.1"},
               {"127.8.9.10", "同じ Wi-Fi", "・127.8.9.10"},
               {"::ffff:127.0.0.1", "同じ Wi-Fi", "・127.0.0.1"},
               {"10.1.2.3", "同じ Wi-Fi", "・10.1.2.3"},
               {"172.16.0.1", "同じ Wi-Fi", "・172.16.0.1"},
               {"172.20.0.5", "同じ Wi-Fi", "・172.20.0.5"},
               {"172.31.255.255", "同じ Wi-Fi", "・172.31.255.255"},
               {"172.32.0.5", "外から", "・172.32.0.5"},
               {"192.168.0.7", "同じ Wi-Fi", "・192.168.0.7"},
               {"::ffff:192.168.0.7", "同じ Wi-Fi", "・192.168.0.7"},
               {"169.254.3.4", "同じ Wi-Fi", "・169.254.3.4"},
               {"203.0.113.5", "外から", "・203.0.113.5"},
               {"::ffff:203.0.113.5", "外から", "・203.0.113.5"},
               {"fe80::1%eth0", "同じ Wi-Fi", "・fe80::1"},
               {"febf::1", "同じ Wi-Fi", "・febf::1"},
               {"fec0::1", "外から（IPv6）", "・fec0::1"},
               {"fd12:3456::1", "同じ Wi-Fi", "・fd12:3456::1"},
               {"FC00::2", "同じ Wi-Fi", "・fc00::2"},
               {"::1", "同じ Wi-Fi", "・::1"},
               {"::2", "外から（IPv6）", "・::2"},
               {"2001:db8::5", "外から（IPv6）", "・2001:db8::5"},
               {"phone.local", "不明", ""},
               {"", "不明", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(PeerRoute::label(std::string_view(c.host)), c.label) << c.host;
    EXPECT_EQ(PeerRoute::suffix(std::string_view(c.host)), c.suffix) << c.host;
  }

  // The socket addresses a dual-stack listener hands over.
  sockaddr_in6 mapped{};
  // A mapped IPv4 address from a dual-stack socket is labelled and shown by its IPv4 part.
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:10.0.0.9", &mapped.sin6_addr);
  EXPECT_EQ(PeerRoute::label(reinterpret_cast<sockaddr*>(&mapped)), "同じ Wi-Fi");
  EXPECT_EQ(PeerRoute::suffix(reinterpret_cast<sockaddr*>(&mapped)), "・10.0.0.9");
  sockaddr_in6 zoned{};
  zoned.sin6_family = AF_INET6;
  // The scope id is not shown in the suffix.
  zoned.sin6_scope_id = 2;
  inet_pton(AF_INET6, "fe80::abcd", &zoned.sin6_addr);
  EXPECT_EQ(PeerRoute::suffix(reinterpret_cast<sockaddr*>(&zoned)), "・fe80::abcd");
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &v4.sin_addr);
  EXPECT_EQ(PeerRoute::label(reinterpret_cast<sockaddr*>(&v4)), "同じ Wi-Fi");
  sockaddr unix{};
  // Non-IP families and a null address both give 不明.
  unix.sa_family = AF_UNIX;
  EXPECT_EQ(PeerRoute::label(&unix), "不明");
  EXPECT_EQ(PeerRoute::label(static_cast<const sockaddr*>(nullptr)), "不明");
}

// Only the relay's word makes a route the relay's: a genuine loopback client is a local one.
TEST(ConnectionHistoryRoute, TheRelayIsNamedOnlyForRelayedPeers) {
  struct {
    std::optional<PeerAddress> peer;
    const char* route;
  } cases[] = {{PeerAddress{"127.0.0.1", 40000}, "同じ Wi-Fi・127.0.0.1"},
               {PeerAddress{"::1", 40000}, "同じ Wi-Fi・::1"},
               {PeerAddress{"127.0.0.1", 40000, true}, "中継サーバー"},
               {PeerAddress{"203.0.113.5", 50000, true}, "中継サーバー"},
               {PeerAddress{"192.168.0.7", 50000, true}, "中継サーバー"},
               {PeerAddress{"203.0.113.5", 50000}, "外から・203.0.113.5"},
               {PeerAddress{"2001:db8::5", 50000}, "外から（IPv6）・2001:db8::5"},
               {std::nullopt, "不明"}};
  // In these cases every relayed peer gives the relay route, whatever its address. A loopback peer
  // that is not relayed is local, and no peer at all is 不明.
  for (const auto& c : cases)
    EXPECT_EQ(PeerRoute::route(c.peer), c.route) << (c.peer ? c.peer->ip + (c.peer->relayed ? " relayed" : "") : "none");
}

class TrimLogTest : public ConnectionHistoryTest {
 protected:
  // A log timestamp `ago` seconds before the fake clock's current time.
  std::string stamp(double ago) { return logTimestamp(clock.t - ago); }
  // Writes the log, trims it against the fake clock's current time, and returns what is left.
  std::string trim(const std::string& content) {
    LHTest::writeFile(dir / "host.log", content);
    ConnectionHistory::trimLog(clock.t);
    Log::flush();
    return LHTest::readFile(dir / "host.log");
  }
  // Five seconds past maxAge, old enough to be trimmed.
  const double old = ConnectionHistory::maxAge + 5;
};

TEST_F(TrimLogTest, DropsOnlyLeadingOldLines) {
  std::string recent = stamp(10) + " recent\n";
  // Leading old lines go; the first recent line stops the trim.
  EXPECT_EQ(trim(stamp(old) + " a\n" + stamp(old) + " b\n" + recent), recent);
  // Stops at the first line without a stamp or with a newer one; older lines behind it stay.
  std::string noStamp = "no stamp here\n" + stamp(old) + " old\n";
  EXPECT_EQ(trim(noStamp), noStamp);
  std::string mixed = stamp(old) + " a\n" + recent + stamp(old) + " c\n";
  EXPECT_EQ(trim(mixed), recent + stamp(old) + " c\n");
  EXPECT_EQ(trim(stamp(old) + " a\n" + stamp(old) + " b\n"), "");
  // An empty line has no stamp, so trimming stops there and keeps it.
  EXPECT_EQ(trim(stamp(old) + " a\n\n" + recent), "\n" + recent);
  // A line stamped exactly at the cut-off stays.
  std::string edge = stamp(ConnectionHistory::maxAge) + " edge\n";
  EXPECT_EQ(trim(edge), edge);
  std::string notUtf8 = stamp(old) + " \xff\xfe\n";
  // With bytes that are not UTF-8, even the leading old line stays.
  EXPECT_EQ(trim(notUtf8), notUtf8);
  std::string badDate = "2026-02-31T00:00:00Z x\n";
  // A stamp that names an impossible date does not count as a stamp, so nothing is dropped.
  EXPECT_EQ(trim(badDate), badDate);
}

TEST_F(TrimLogTest, NoAppendedLineIsLost) {
  std::string content;
  // 2,000 old lines give trimLog work to do while another thread appends.
  for (int i = 0; i < 2000; ++i) content += stamp(old) + " old line " + std::to_string(i) + "\n";
  LHTest::writeFile(dir / "host.log", content);
  // hostLog runs on a second thread while trimLog rewrites the file, and every fresh line must
  // survive.
  std::thread writer([] {
    for (int i = 0; i < 200; ++i) hostLog("fresh " + std::to_string(i));
  });
  ConnectionHistory::trimLog(clock.t);
  writer.join();
  Log::flush();
  std::string text = LHTest::readFile(dir / "host.log");
  for (int i = 0; i < 200; ++i) EXPECT_NE(text.find(" fresh " + std::to_string(i) + "\n"), std::string::npos) << i;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "host.log").c_str(), &st), 0);
  // The trimmed log keeps mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Records `count` entries in a child process; returns its pid. The child is this program run
// afresh (see historyChild): a forked copy of a process with threads may not start threads.
pid_t recordInChild(const fs::path& file, int count) {
  // /proc/self/exe names this running test binary.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string fileVar = "LH_HISTORY_CHILD_FILE=" + file.string();
  std::string countVar = "LH_HISTORY_CHILD_COUNT=" + std::to_string(count);
  // The two variables go first, then the current environment, ending with the null that
  // posix_spawn expects.
  std::vector<char*> env{fileVar.data(), countVar.data()};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  char* argv[] = {self.data(), nullptr};
  pid_t child = -1;
  // Returns -1 when spawning fails; callers assert a positive pid.
  if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  return child;
}

TEST_F(ConnectionHistoryTest, TenThousandRecordsStayBoundedAndEveryWriteIsWhole) {
  // Memory-backed when available: the point is the replacement, not the disk's speed.
  LHTest::TempDir shm;
  // Uses /dev/shm when it exists, so how the file is replaced matters more than disk speed;
  // otherwise the per-test directory.
  fs::path target = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / shm.path().filename() : dir.path();
  fs::create_directories(target);
  // Only a directory under /dev/shm is removed here; otherwise the TempDir cleans up.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      if (p.string().rfind("/dev/shm/", 0) == 0) fs::remove_all(p, ec);
    }
  } cleanup{target};
  fs::path history = target / "history.json";

  pid_t child = recordInChild(history, 10000);
  ASSERT_GT(child, 0);
  int status = 0, reads = 0;
  bool whole = true;
  size_t largest = 0;
  // Every state a reader sees while the writer runs is a complete file.
  while (waitpid(child, &status, WNOHANG) == 0) {
    std::string text = LHTest::readFile(history);
    if (!text.empty()) {
      Json j = Json::parse(text, nullptr, false);
      whole = whole && j.is_array();
      if (j.is_array()) largest = std::max(largest, j.size());
      ++reads;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(whole) << reads << " reads";
  // No state seen holds more than 2,000 entries.
  EXPECT_LE(largest, 2000u);
  Json json = Json::parse(LHTest::readFile(history), nullptr, false);
  ASSERT_TRUE(json.is_array());
  EXPECT_EQ(json.size(), 2000u);
  // Newest first: d9999 is at the front and d8000, the 2,000th newest, at the back.
  EXPECT_EQ(json[0]["device"], "d9999");
  EXPECT_EQ(json[1999]["device"], "d8000");

  // A writer killed in the middle leaves the last good file.
  child = recordInChild(history, 10000);
  ASSERT_GT(child, 0);
  std::string before = LHTest::readFile(history);
  ASSERT_TRUE(LHTest::waitUntil([&] { return LHTest::readFile(history) != before; }, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(37));
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  // The file must still be a whole array of 2,000 entries that a new history can open.
  json = Json::parse(LHTest::readFile(history), nullptr, false);
  ASSERT_TRUE(json.is_array());
  EXPECT_EQ(json.size(), 2000u);
  auto reopened = main->queue().sync([&] { return std::make_unique<ConnectionHistory>(history, notifier, clock); });
  onMain([&] { EXPECT_EQ(reopened->entries().size(), 2000u); });
}

}  // namespace
