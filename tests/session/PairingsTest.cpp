/*
 * Exercises Pairings, which hands out device tokens and keeps them in the shared settings only as
 * SHA-256 hashes. pairedDevices maps each hash to a name, and pairedDeviceInfo maps it to a device
 * id and last use. The tests cover replacement by device id, touch and its deferred form, the
 * sorted and cached device list, generation and changesSince, unreadable entries, failed saves,
 * revocation through the hook, and storedRandom with and without a secret store. Each test starts
 * from empty settings, and cases within one test run in sequence on the state the previous case
 * left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "fakes/FakeSecretStore.h"
#include "platform/SecretStore.h"
#include "records/Records.h"
#include "session/Pairings.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

// The user defaults live in a temporary home for the whole run.
LHTest::TempHome gHome;

// Resets the shared settings and the revoke hook around each test, and offers readers of the raw
// maps.
class PairingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::setFile(gHome.path() / "host.log");
    // Replaces the whole settings root with an empty object, so no pairing, secret or invite from
    // an earlier test is seen.
    Settings::shared().update([](Json& root) {
      root = Json::object();
      return true;
    });
    // Hooks set in tests capture locals by reference, so none is left set from one test to the
    // next.
    Pairings::setOnRevoked(nullptr);
  }
  void TearDown() override { Pairings::setOnRevoked(nullptr); }

  // The pairedDeviceInfo entry for a hash, null when absent.
  Json info(const std::string& hash) { return Settings::shared().object("pairedDeviceInfo").value_or(Json())[hash]; }
  bool logHas(const std::string& text) {
    Log::flush();
    return LHTest::readFile(gHome.path() / "host.log").find(text) != std::string::npos;
  }
  // Counts pairedDevices entries straight from settings, including any that devices() skips.
  size_t count() { return Settings::shared().object("pairedDevices").value_or(Json::object()).size(); }
};

TEST_F(PairingsTest, PairingAgainWithTheSameDeviceIdReplacesTheEarlierPairing) {
  std::string first = Pairings::add("iPhone", "device-A");
  std::string other = Pairings::add("iPad", "device-B");
  std::string second = Pairings::add("iPhone (new)", "device-A");
  // Tokens are 32 characters long. Re-adding device-A drops the first pairing, while device-B's is
  // untouched.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_FALSE(Pairings::isPaired(first));
  EXPECT_TRUE(Pairings::isPaired(second));
  EXPECT_TRUE(Pairings::isPaired(other));
  EXPECT_EQ(count(), 2u);
  // Only the hash is kept.
  EXPECT_EQ(Settings::shared().file().empty(), false);
  // The stored file never contains the token itself; entries are keyed by its sha256Hex.
  EXPECT_EQ(LHTest::readFile(Settings::shared().file()).find(second), std::string::npos);
  EXPECT_EQ(info(sha256Hex(second))["id"], "device-A");
}

TEST_F(PairingsTest, MissingOrEmptyDeviceIdRemovesNothing) {
  std::string a = Pairings::add("A", std::nullopt);
  std::string b = Pairings::add("B", std::nullopt);
  // An empty id counts as absent: it never removes the pairings stored without an id.
  std::string c = Pairings::add("C", std::string());
  for (const auto& t : {a, b, c}) EXPECT_TRUE(Pairings::isPaired(t));
  // Absent and empty ids are both stored as empty text, and such devices get no short id.
  EXPECT_EQ(info(sha256Hex(a))["id"], "");
  EXPECT_EQ(info(sha256Hex(c))["id"], "");
  for (const auto& d : Pairings::devices()) EXPECT_FALSE(d.shortId) << d.name;
}

TEST_F(PairingsTest, TouchUpdatesKnownTokensOnly) {
  std::string token = Pairings::add("Old name", "abcd-1234");
  Settings::shared().update([&](Json& root) {
    root["pairedDeviceInfo"][sha256Hex(token)]["last"] = "5.0";
    return true;
  });
  std::string before = LHTest::readFile(Settings::shared().file());
  // Touching an unknown token must not rewrite the file: its bytes stay identical.
  Pairings::touch("not-a-stored-token-000000000000000", "X", "abcd-1234");
  EXPECT_EQ(LHTest::readFile(Settings::shared().file()), before);

  // lastUsed is taken from the system clock at the touch, so it must be at least start, with a
  // second of slack.
  double start = Clock::system().now();
  Pairings::touch(token, "New name", std::nullopt);
  auto list = Pairings::devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "New name");
  // The short id is the id's first four alphanumerics, upper-cased: abcd-1234 gives ABCD, and
  // id-one gives IDON in the sorting test.
  EXPECT_EQ(list[0].shortId, "ABCD");
  ASSERT_TRUE(list[0].lastUsed);
  EXPECT_GE(*list[0].lastUsed, start - 1);

  // An empty id keeps the stored one as well.
  Pairings::touch(token, "New name", std::string());
  EXPECT_EQ(info(sha256Hex(token))["id"], "abcd-1234");
}

TEST_F(PairingsTest, TouchWithAnIdRemovesOtherPairingsOfThatId) {
  std::string old = Pairings::add("Phone", "same-id");
  std::string other = Pairings::add("Phone 2", std::nullopt);
  // Touching with an id moves that id to this token and removes the pairing that held it before.
  Pairings::touch(other, "Phone 2", "same-id");
  EXPECT_FALSE(Pairings::isPaired(old));
  EXPECT_TRUE(Pairings::isPaired(other));
  EXPECT_EQ(info(sha256Hex(other))["id"], "same-id");
}

TEST_F(PairingsTest, DevicesSortNewestFirstAndWithoutTimeLast) {
  // Five devices: three with readable last uses, h3 with a leading blank in its last use, and h4
  // with no info entry.
  Settings::shared().set("pairedDevices", Json{{"h1", "one"}, {"h2", "two"}, {"h3", "three"}, {"h4", "four"},
                                               {"h5", "five"}});
  Settings::shared().set("pairedDeviceInfo", Json{{"h1", {{"id", "id-one"}, {"last", "100.0"}}},
                                                  {"h2", {{"id", "id-two"}, {"last", "300.5"}}},
                                                  {"h3", {{"id", "id-three"}, {"last", " 400.0"}}},
                                                  {"h5", {{"id", ""}, {"last", "200.0"}}}});
  auto list = Pairings::devices();
  ASSERT_EQ(list.size(), 5u);
  // Newest first: 300.5, then 200.0, then 100.0. h5's empty id gives it no short id.
  EXPECT_EQ(list[0], (Pairings::Device{"h2", "two", 300.5, "IDTW"}));
  EXPECT_EQ(list[1], (Pairings::Device{"h5", "five", 200.0, std::nullopt}));
  EXPECT_EQ(list[2], (Pairings::Device{"h1", "one", 100.0, "IDON"}));
  // A blank before the number does not read; no info entry at all gives no time and no short id.
  std::set<std::string> tail{list[3].id, list[4].id};
  // Devices without a time come last in no fixed order, hence the set.
  EXPECT_EQ(tail, (std::set<std::string>{"h3", "h4"}));
  for (size_t i = 3; i < 5; ++i) EXPECT_FALSE(list[i].lastUsed);
}

TEST_F(PairingsTest, LastReadsAndWritesAsDecimalText) {
  struct {
    const char* text;
    std::optional<double> value;
  } reads[] = {{"1700000000.5", 1700000000.5}, {"12.0", 12.0}, {"7", 7.0},          {" 12.0", std::nullopt},
               {"12.0 ", std::nullopt},        {"abc", std::nullopt}, {"", std::nullopt}, {"1e400", std::nullopt}};
  // Only plain decimal text reads. Surrounding blanks, letters and empty text fail, and 1e400
  // fails because it overflows a double.
  for (const auto& r : reads) EXPECT_EQ(Pairings::parseLast(r.text), r.value) << r.text;
  // Whole numbers keep a .0, and the text round-trips a double with many digits exactly.
  EXPECT_EQ(Pairings::formatLast(1700000000.0), "1700000000.0");
  EXPECT_EQ(Pairings::formatLast(0.1), "0.1");
  double t = 1765948096.1234567;
  EXPECT_EQ(Pairings::parseLast(Pairings::formatLast(t)), t);
}

// The list is kept between calls (the window asks every second) and made again on any change of
// the store, also one another writer made to the file; a login's last use comes off its thread.
TEST_F(PairingsTest, TheDeviceListFollowsEveryChangeOfTheStore) {
  std::string a = Pairings::add("A", "id-a");
  auto first = Pairings::devices();
  ASSERT_EQ(first.size(), 1u);
  // A second call with no change between returns an equal list.
  EXPECT_EQ(Pairings::devices(), first);
  // A separate Settings on the same file stands for another writer, and devices() must notice its
  // change.
  Settings other(Settings::shared().file());
  other.update([&](Json& root) {
    root["pairedDevices"][sha256Hex(a)] = "A2";
    return true;
  });
  EXPECT_EQ(Pairings::devices()[0].name, "A2");
  // touchLater defers the touch, and flushTouches applies it before the list is read.
  Pairings::touchLater(a, "A3", "abcd-5678");
  Pairings::flushTouches();
  auto after = Pairings::devices();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, "A3");
  EXPECT_EQ(after[0].shortId, "ABCD");
  // A fresh Settings reads the file, showing that the deferred touch reached disk.
  EXPECT_EQ(Settings(Settings::shared().file()).object("pairedDevices").value()[sha256Hex(a)], "A3");
}

// The number a keeper of the list watches moves with every change of the list and with nothing
// else; a change that changes nothing writes nothing.
TEST_F(PairingsTest, TheGenerationMovesWithEveryChangeOfTheListOnly) {
  std::string a = Pairings::add("A", "id-a");
  std::string b = Pairings::add("B", "id-b");
  const auto file = Settings::shared().file();
  // Every write puts a new file in place.
  auto inode = [&] {
    // Inode of the settings file, or 0 if stat fails; a changed inode means the file was written.
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool moves;
    bool written;
  };
  // Cases run in order on one store, so revokeAll first empties it and then finds none. moves says
  // whether the generation and list change, and written says whether the file is replaced.
  const std::vector<Case> cases = {
      {"a pairing added", [] { Pairings::add("C", "id-c"); }, true, true},
      {"a known token used", [&] { Pairings::touch(a, "A", "id-a"); }, true, true},
      {"a device renamed at its use", [&] { Pairings::touch(b, "B2", "id-b"); }, true, true},
      {"an unknown token used", [] { Pairings::touch("not-a-stored-token-000000000000000", "X", "id-x"); }, false, false},
      {"another setting", [] { Settings::shared().set("designStyle", "dark"); }, false, true},
      {"a name changed by another process", [&] {
         Settings(Settings::shared().file()).update([&](Json& root) {
           root["pairedDevices"][sha256Hex(a)] = "A by hand";
           return true;
         });
       }, true, true},
      {"an unknown id revoked", [] { Pairings::revoke("0000"); }, false, false},
      {"a pairing revoked", [&] { Pairings::revoke(sha256Hex(a)); }, true, true},
      {"all revoked", [] { Pairings::revokeAll(); }, true, true},
      {"all revoked when there are none", [] { Pairings::revokeAll(); }, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Generation, list and inode are taken before each change, to compare with after it.
    const uint64_t before = Pairings::generation();
    const auto list = Pairings::devices();
    const ino_t written = inode();
    c.change();
    EXPECT_EQ(Pairings::generation() != before, c.moves);
    EXPECT_EQ(Pairings::devices() != list, c.moves);
    EXPECT_EQ(inode() != written, c.written);
    EXPECT_EQ(Pairings::generation(), Pairings::generation()) << "steady while nothing changes";
  }
}

// The list as it was, with the changes since put in: the ids taken out, the present ones put in at
// their places, lowest first.
std::vector<Pairings::Device> applied(std::vector<Pairings::Device> list, const Pairings::Changes& changes) {
  // Drops every device the changes name, whether it was removed or changed.
  std::erase_if(list, [&](const Pairings::Device& d) {
    return std::any_of(changes.devices.begin(), changes.devices.end(), [&](const auto& c) { return c.id == d.id; });
  });
  std::vector<Pairings::Change> present;
  for (const auto& c : changes.devices)
    if (c.device) present.push_back(c);
  // Inserting in ascending index order puts each device at its final place. From [x, y] with d at
  // 0 and e at 3, d first gives [d, x, y], then e lands at min(3, 3) = 3, giving [d, x, y, e].
  std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  for (const auto& c : present) list.insert(list.begin() + long(std::min(c.index, list.size())), *c.device);
  return list;
}

// After a change made here only the devices it changed are read again and said; the list is the
// one a whole new reading of the file gives. A change this process cannot account for (another
// process, a write of the pairings from outside this module) is not said, and the list is read whole.
TEST_F(PairingsTest, AChangeMadeHereIsTakenUpByItsDevicesAlone) {
  // Equal last uses and none at all, so the stored order decides among them.
  Settings::shared().set("pairedDevices", Json{{"h1", "one"}, {"h2", "two"}, {"h3", "three"}, {"h4", "four"}});
  // h1, h2 and h4 share a last use and h3 has none, so ties fall to the stored order.
  Settings::shared().set("pairedDeviceInfo", Json{{"h1", {{"id", "id-1"}, {"last", "100.0"}}},
                                                  {"h2", {{"id", "id-2"}, {"last", "100.0"}}},
                                                  {"h4", {{"id", "id-4"}, {"last", "100.0"}}}});
  std::string a = Pairings::add("A", "id-a");
  std::string b = Pairings::add("B", "id-b");
  const auto file = Settings::shared().file();
  // Counts the writes made as another process, so each one changes the file.
  int rewrites = 0;
  struct Case {
    const char* name;
    std::function<void()> change;
    bool said;  // the changes since are known
  };
  // said is true for changes made through Pairings and for other settings written here. It is
  // false for a write by another Settings object, for the pairing maps written directly through
  // Settings::shared().update, and for revokeAll.
  const std::vector<Case> cases = {
      {"a new pairing", [] { Pairings::add("C", "id-c"); }, true},
      {"a pairing that replaces one of its device id", [&] { a = Pairings::add("A again", "id-a"); }, true},
      {"a known token used", [&] { Pairings::touch(b, "B", "id-b"); }, true},
      {"a token used under a new name and another id", [&] { Pairings::touch(a, "A2", "id-c"); }, true},
      {"two logins between two readings", [&] {
         Pairings::touchLater(b, "B", "id-b");
         Pairings::flushTouches();
         Pairings::add("D", std::nullopt);
       }, true},
      {"another setting", [] { Settings::shared().set("designStyle", "dark"); }, true},
      {"another setting by update", [] {
         Settings::shared().update([](Json& root) {
           root["inviteExpires"] = 5.0;
           return true;
         });
       }, true},
      {"one of equal uses revoked", [] { Pairings::revoke("h2"); }, true},
      {"a name changed by another process", [&] {
         Settings(file).update([&](Json& root) {
           root["pairedDevices"]["h1"] = "one by hand";
           return true;
         });
       }, false},
      {"the pairings written here but not by this module", [] {
         Settings::shared().update([](Json& root) {
           root["pairedDeviceInfo"]["h4"]["last"] = "50.0";
           return true;
         });
       }, false},
      {"all revoked", [] { Pairings::revokeAll(); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t since = Pairings::generation();
    const auto before = Pairings::devices();
    c.change();
    // changesSince answers relative to the generation taken before the change.
    const auto changes = Pairings::changesSince(since);
    const auto now = Pairings::devices();
    ASSERT_EQ(changes.has_value(), c.said);
    if (changes) {
      EXPECT_EQ(changes->generation, Pairings::generation());
      // The list holds at least six devices here, so an answer that listed all of them would break
      // this bound.
      EXPECT_LE(changes->devices.size(), 3u) << "the devices changed, not the list";
      // Applying the changes to the earlier list must give the list as read now, order included.
      EXPECT_EQ(applied(before, *changes), now);
    }
    // Another process writes: the file is read whole, and gives the same list.
    Settings(file).set("rewrites", ++rewrites);
    EXPECT_EQ(Pairings::devices(), now);
  }
  EXPECT_EQ(Pairings::changesSince(Pairings::generation())->devices.size(), 0u) << "nothing since now";
}

// One entry of another type among five: the others stay paired, listed and in the file, and the
// entry itself is written back as it was, for a later version or a hand to mend.
TEST_F(PairingsTest, AnEntryThatCannotBeReadIsSkippedAndTheRestKept) {
  struct Case {
    const char* name;
    const char* map;
    const char* field;  // nullptr: the whole entry
    Json value;
    // How many devices devices() lists: 4 when the name entry is damaged, 5 when only the details
    // are.
    size_t listed;
  };
  const std::vector<Case> cases = {
      {"a name that is a number", "pairedDevices", nullptr, 5, 4},
      {"a name that is null", "pairedDevices", nullptr, nullptr, 4},
      {"a name that is an object", "pairedDevices", nullptr, Json{{"name", "x"}}, 4},
      {"details that are a text", "pairedDeviceInfo", nullptr, "x", 5},
      {"a last use that is a number", "pairedDeviceInfo", "last", 17, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from empty settings.
    SetUp();
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; ++i) tokens.push_back(Pairings::add("端末 " + std::to_string(i), "id-" + std::to_string(i)));
    const std::string bad = sha256Hex(tokens[2]);
    Settings::shared().update([&](Json& root) {
      // Damages one field of entry 2, or replaces the whole entry.
      if (c.field) root[c.map][bad][c.field] = c.value;
      else root[c.map][bad] = c.value;
      return true;
    });
    // Kept to check that later writes put the entry back unchanged.
    const Json damaged = Settings::shared().object(c.map).value()[bad];
    EXPECT_EQ(Pairings::devices().size(), c.listed);
    for (int i = 0; i < 5; ++i)
      if (i != 2) EXPECT_TRUE(Pairings::isPaired(tokens[i])) << i;

    // Both a new pairing and a touch write the maps again, with the damaged entry among them.
    std::string fresh = Pairings::add("新しい端末", "id-new");
    Pairings::touch(tokens[0], "端末 0", "id-0");
    EXPECT_TRUE(Pairings::isPaired(fresh));
    for (int i = 0; i < 5; ++i)
      if (i != 2) EXPECT_TRUE(Pairings::isPaired(tokens[i])) << i << " after a new pairing";
    EXPECT_EQ(Pairings::devices().size(), c.listed + 1);
    EXPECT_EQ(Settings::shared().object(c.map).value()[bad], damaged) << "written back as it was";
    // Six entries: the five added, the damaged one included, plus the new one.
    EXPECT_EQ(count(), 6u);
  }
  // The skipped entry is logged with its count and map name.
  EXPECT_TRUE(logHas("登録した端末の記録のうち 1 件を読めないため飛ばします（pairedDevices の "));

  // A map that is no map holds no pairing: the next pairing replaces it.
  Settings::shared().set("pairedDevices", "text");
  EXPECT_TRUE(Pairings::devices().empty());
  std::string fresh = Pairings::add("B", "id-b");
  EXPECT_TRUE(Pairings::isPaired(fresh));
  EXPECT_EQ(count(), 1u);
}

// A pairing that cannot be saved hands out no token: one would be refused after the next start.
TEST_F(PairingsTest, APairingThatCannotBeSavedGivesNoToken) {
  std::string kept = Pairings::add("A", "id-a");
  // A small tmpfs at the settings folder, which needs root; fill leaves no room for a write.
  LHTest::SmallDisk disk(Settings::shared().file().parent_path(), LHTest::SmallDisk::Kind::tmpfs, 64);
  if (!disk.available()) GTEST_SKIP() << "needs root to mount a small file system";
  disk.fill();
  // A failed save gives an empty token and leaves the list unchanged, with the reason logged.
  EXPECT_EQ(Pairings::add("B", "id-b"), "");
  EXPECT_EQ(Pairings::devices().size(), 1u);
  EXPECT_TRUE(logHas("端末を登録できません（設定を保存できません）"));
  disk.free();
  // Once space is back, pairing works, and the earlier pairing has survived.
  std::string later = Pairings::add("B", "id-b");
  EXPECT_TRUE(Pairings::isPaired(later));
  EXPECT_TRUE(Pairings::isPaired(kept));
}

// A code login with a device id leaves that id one pairing, whatever wrote the others: this module,
// another process, a hand or a write that failed. The file stays what the store holds.
TEST_F(PairingsTest, ADeviceIdKeepsOnePairingWhoeverWroteTheOthers) {
  const auto file = Settings::shared().file();
  // Writes a pairing with the given id through a separate Settings, as another process or a hand
  // would.
  auto byHand = [&](const std::string& hash, Json id) {
    ASSERT_TRUE(Settings(file).update([&](Json& root) {
      root["pairedDevices"][hash] = "by hand";
      root["pairedDeviceInfo"][hash] = {{"id", id}, {"last", "1.0"}};
      return true;
    }));
  };
  std::string current;
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  // Cases build on each other: each runs its setup, then pairs Phone with id dev again.
  const std::vector<Case> cases = {
      {"the first", nullptr},
      {"paired again by another process", [&] { byHand("x1", "dev"); }},
      {"a token login moved another device to the id", [&] {
         std::string other = Pairings::add("Other", "dev-2");
         // The touch moves dev to the other device, so the Phone token from the previous case
         // stops being paired.
         Pairings::touch(other, "Other", "dev");
         EXPECT_FALSE(Pairings::isPaired(current));
       }},
      {"an id given by hand, then another setting", [&] {
         byHand("y1", "dev");
         Settings::shared().set("designStyle", "dark");
       }},
      {"revoked first", [&] { Pairings::revoke(sha256Hex(current)); }},
      {"an id of another type", [&] { byHand("z1", 5); }},
      {"a login that could not be saved", [&] {
         LHTest::SmallDisk disk(file.parent_path(), LHTest::SmallDisk::Kind::tmpfs, 64);
         // Without root, this case is a plain re-pairing.
         if (!disk.available()) return;
         disk.fill();
         EXPECT_EQ(Pairings::add("Lost", "dev"), "");
         disk.free();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    current = Pairings::add("Phone", "dev");
    ASSERT_FALSE(current.empty());
    // The file is parsed as written, so what is checked is the disk and not a cache.
    const Json onDisk = Json::parse(LHTest::readFile(file));
    std::set<std::string> withId;
    for (const auto& [hash, entry] : onDisk["pairedDeviceInfo"].items())
      if (entry.value("id", Json()) == "dev") withId.insert(hash);
    // Exactly one hash on disk carries id dev: the one for the token just handed out.
    EXPECT_EQ(withId, std::set<std::string>{sha256Hex(current)});
    EXPECT_EQ(onDisk["pairedDevices"].size(), onDisk["pairedDeviceInfo"].size());
    // The in-memory settings equal the disk, and the file is that JSON indented by two, plus a
    // newline.
    Settings::shared().read([&](const Json& root) { EXPECT_EQ(root, onDisk); });
    EXPECT_EQ(LHTest::readFile(file), onDisk.dump(2) + "\n");
  }
  // z1 carries the number 5 as its id, which is not a device id, so no re-pairing removed it.
  EXPECT_TRUE(Settings(file).object("pairedDevices")->contains("z1")) << "only a text id is a device id";
}

TEST_F(PairingsTest, RevokingEndsTheDevicesSessionsThroughTheHook) {
  std::vector<std::vector<std::string>> calls;
  // Records the list of hashes each revocation hands to the hook.
  Pairings::setOnRevoked([&](const std::vector<std::string>& hashes) { calls.push_back(hashes); });
  std::string a = Pairings::add("A", "id-a");
  std::string b = Pairings::add("B", "id-b");
  Pairings::revoke(sha256Hex(a));
  // An unknown id causes no hook call.
  Pairings::revoke("no-such-device");
  EXPECT_FALSE(Pairings::isPaired(a));
  EXPECT_TRUE(Pairings::isPaired(b));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{sha256Hex(a)});

  // revokeAll also replaces lookupKey with a new 32-character value.
  std::string lookup = Pairings::storedRandom("lookupKey");
  Pairings::revokeAll();
  EXPECT_FALSE(Pairings::isPaired(b));
  EXPECT_TRUE(Pairings::devices().empty());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::vector<std::string>{sha256Hex(b)});
  std::string next = Pairings::storedRandom("lookupKey");
  EXPECT_NE(next, lookup);
  EXPECT_EQ(next.size(), 32u);
}

TEST_F(PairingsTest, StoredRandomKeepsOnlyTextsLongerThanFifteen) {
  // A 15-character text is too short to keep, so it is replaced by a new 32-character one, which
  // later calls return.
  Settings::shared().set("hostId", std::string(15, 'x'));
  std::string made = Pairings::storedRandom("hostId");
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(Pairings::storedRandom("hostId"), made);
  Settings::shared().set("hostId", std::string(16, 'y'));
  EXPECT_EQ(Pairings::storedRandom("hostId"), std::string(16, 'y'));
  // A value that is not text is replaced too.
  Settings::shared().set("hostId", 12345);
  EXPECT_EQ(Pairings::storedRandom("hostId").size(), 32u);
}

TEST_F(PairingsTest, HostSecretLivesInTheSecretStore) {
  LHTest::FakeSecretStore secrets;
  std::string secret = Pairings::storedRandom("hostSecret", secrets);
  EXPECT_EQ(secret.size(), 32u);
  // The secret goes to the store, not into the settings file.
  EXPECT_EQ(LHTest::readFile(Settings::shared().file()).find(secret), std::string::npos);
  EXPECT_EQ(Pairings::storedRandom("hostSecret", secrets), secret);
}

// The ways a store can fail to give or keep the secret, as the log names them.
const SecretStore::Status failures[] = {SecretStore::Status::unavailable, SecretStore::Status::promptRequired,
                                        SecretStore::Status::refused, SecretStore::Status::timedOut};

TEST_F(PairingsTest, HostSecretTheStoreCannotTakeIsKeptPlainAndNotOfferedAgain) {
  for (auto failure : failures) {
    SCOPED_TRACE(SecretStore::reason(failure));
    Settings::shared().remove("hostSecret");
    LHTest::FakeSecretStore secrets;
    // Every save to the store fails with this status.
    secrets.answer = failure;
    std::string secret = Pairings::storedRandom("hostSecret", secrets);
    EXPECT_EQ(secret.size(), 32u);
    // The secret falls back into plain settings, and the status's reason is logged.
    EXPECT_EQ(Settings::shared().string("hostSecret"), secret);
    EXPECT_TRUE(logHas("設定ファイルに保存しました（" + SecretStore::reason(failure) + "）"));
    // Later starts read the plain form; the store, even one that answers now, is not asked.
    secrets.answer = SecretStore::Status::ok;
    int calls = secrets.calls();
    EXPECT_EQ(Pairings::storedRandom("hostSecret", secrets), secret);
    // Once the secret is plain, the store is not asked again, so its calls do not grow and it
    // holds nothing.
    EXPECT_EQ(secrets.calls(), calls);
    EXPECT_TRUE(secrets.secrets.empty());
  }
}

TEST_F(PairingsTest, HostSecretInTheStoreThatCannotBeReadNowIsNotReplaced) {
  for (auto failure : failures) {
    SCOPED_TRACE(SecretStore::reason(failure));
    Settings::shared().remove("hostSecret");
    LHTest::FakeSecretStore secrets;
    std::string secret = Pairings::storedRandom("hostSecret", secrets);
    // Whatever settings hold once the secret is in the store, kept to check it is not replaced.
    Json marker = *Settings::shared().value("hostSecret");
    secrets.answer = failure;
    // A failed read gives empty text rather than a new secret, so the stored one is not lost.
    EXPECT_EQ(Pairings::storedRandom("hostSecret", secrets), "");
    EXPECT_EQ(Settings::shared().value("hostSecret"), marker);
    EXPECT_TRUE(logHas("保管サービスから読めません（" + SecretStore::reason(failure) + "）"));
    secrets.answer = SecretStore::Status::ok;
    // When the store answers again, the original secret comes back.
    EXPECT_EQ(Pairings::storedRandom("hostSecret", secrets), secret);
  }
}

TEST_F(PairingsTest, PlainHostSecretIsReadWithoutAskingTheStore) {
  std::string plain = "plain-secret-from-an-earlier-run";
  Settings::shared().set("hostSecret", plain);
  LHTest::FakeSecretStore secrets;
  // A plain secret is returned without a single store call and stays in settings.
  EXPECT_EQ(Pairings::storedRandom("hostSecret", secrets), plain);
  EXPECT_EQ(secrets.calls(), 0);
  EXPECT_EQ(Settings::shared().string("hostSecret"), plain);
}

TEST_F(PairingsTest, WithoutSecretStoreHostSecretIsKeptPlain) {
  // A store that is never available, so the secret is kept plain.
  UnavailableSecretStore none;
  std::string secret = Pairings::storedRandom("hostSecret", none);
  EXPECT_EQ(Settings::shared().string("hostSecret"), secret);
  EXPECT_EQ(Pairings::storedRandom("hostSecret", none), secret);
}

// The process's store that never answers: storedRandom gives up on it in time and keeps the new
// secret plain.
TEST_F(PairingsTest, AStoreThatDoesNotAnswerDoesNotHoldUpStoredRandom) {
  auto secrets = std::make_shared<LHTest::FakeSecretStore>();
  // Installs a process-wide store that is given up on after 300 ms; hold keeps it from answering.
  SecretStore::install(secrets, std::chrono::milliseconds(300));
  secrets->hold();
  // storedRandom without a store argument uses the installed one.
  auto secret = std::async(std::launch::async, [] { return Pairings::storedRandom("hostSecret"); });
  // Only catches a wait for the store's answer.
  ASSERT_EQ(secret.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string made = secret.get();
  EXPECT_EQ(made.size(), 32u);
  EXPECT_EQ(Settings::shared().string("hostSecret"), made);
  // The timeout is logged with the timedOut reason, and the new secret is kept plain.
  EXPECT_TRUE(logHas("設定ファイルに保存しました（" + SecretStore::reason(SecretStore::Status::timedOut) + "）"));
  // Released and uninstalled, so no later test meets the held store.
  secrets->release();
  SecretStore::install(nullptr);
}

// While the store takes its time, the settings, which the main thread reads and writes, stay free.
TEST_F(PairingsTest, TheSettingsStayFreeWhileTheStoreIsAsked) {
  LHTest::FakeSecretStore secrets;
  secrets.hold();
  auto secret = std::async(std::launch::async, [&] { return Pairings::storedRandom("hostSecret", secrets); });
  // Waits until the store has been called and is holding.
  ASSERT_TRUE(LHTest::waitUntil([&] { return secrets.calls() == 1; }));
  // Stands for the main thread: a settings write and a device listing must finish while the store
  // still holds.
  auto mainThread = std::async(std::launch::async, [] {
    Settings::shared().set("designStyle", "glass");
    return Pairings::devices().size();
  });
  EXPECT_EQ(mainThread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The secret is still pending, so the store call was really in progress.
  EXPECT_NE(secret.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  secrets.release();
  EXPECT_EQ(secret.get().size(), 32u);
  mainThread.wait();
  // Once released, the secret ends up in the store.
  EXPECT_EQ(secrets.secrets.count("hostSecret"), 1u);
}

TEST_F(PairingsTest, PairingOnOneThreadAndRevokingOnAnotherDoNotUndoEachOther) {
  std::string keep = Pairings::add("Kept", "kept");
  std::vector<std::string> tokens;
  // tokens is filled only by this thread and read after the join.
  std::thread server([&] {
    for (int i = 0; i < 40; ++i) tokens.push_back(Pairings::add("D" + std::to_string(i), "id-" + std::to_string(i)));
  });
  std::thread main([&] {
    // Repeated revokes of keep race with the adds, and every add must survive.
    for (int i = 0; i < 40; ++i) Pairings::revoke(sha256Hex(keep));
  });
  server.join();
  main.join();
  for (const auto& t : tokens) EXPECT_TRUE(Pairings::isPaired(t));
  EXPECT_FALSE(Pairings::isPaired(keep));
  // The 40 added pairings remain, and keep is gone.
  EXPECT_EQ(count(), 40u);
}

}  // namespace
