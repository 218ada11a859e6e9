/*
 * Tests Settings, a JSON object kept in one file. The tests cover reads that keep each JSON type
 * apart, writes that rename a new 0600 file over the old one and keep the replaced file as
 * settings.json.bak, changes made on disk by other instances, recovery of a damaged file from its
 * backup, and failed writes reported once in the log and as a StorageHealth notice. Writes go
 * through set, remove, update, edit and editEntries. Each write that changes the file raises
 * generation(), and keysWritten reports which top-level keys it changed. Tests that need a small
 * or read-only file system mount one with LHTest::SmallDisk and are skipped without root. The log
 * and StorageHealth notices are shared by the whole process, so tests that check them reset them
 * first.
 */
#include "base/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "base/Log.h"
#include "base/Paths.h"
#include "base/StorageHealth.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {


// A new inode after a write shows the file was replaced rather than rewritten in place. If stat
// fails, the zero-initialised struct makes this return 0.
ino_t inodeOf(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_ino;
}

// Each test gets a fresh temporary folder. The settings file sits in a subfolder that does not
// exist yet, so the first write has to create it (checked as 0700 below). file_ is declared before
// settings_, so it is already set when settings_ is built from it.
class SettingsFile : public testing::Test {
 protected:
  LHTest::TempDir dir_;
  std::filesystem::path file_ = dir_ / "Lumenhaven" / "settings.json";
  Settings settings_{file_};
};

// The table checks each of the 11 keys against all six typed reads. A number read accepts
// integers, but an integral float such as 2.0 is not an integer, 0 is not a boolean, null matches
// no read, and 18446744073709551615 is seen only by the number read.
TEST_F(SettingsFile, TypedReadsKeepEveryJsonTypeDistinct) {
  std::filesystem::create_directories(file_.parent_path());
  LHTest::writeFile(file_, R"({"int":5,"float":1.5,"integralFloat":2.0,"bool":true,"zero":0,"text":"x",
    "array":[1],"object":{"k":1},"null":null,"huge":18446744073709551615})");
  using Read = std::function<bool(const std::string&)>;
  const std::vector<std::pair<std::string, Read>> readers = {
      {"integer", [&](const std::string& k) { return settings_.integer(k).has_value(); }},
      {"number", [&](const std::string& k) { return settings_.number(k).has_value(); }},
      {"boolean", [&](const std::string& k) { return settings_.boolean(k).has_value(); }},
      {"string", [&](const std::string& k) { return settings_.string(k).has_value(); }},
      {"array", [&](const std::string& k) { return settings_.array(k).has_value(); }},
      {"object", [&](const std::string& k) { return settings_.object(k).has_value(); }},
  };
  // Which typed reads see each key (a number read takes an integer too).
  const std::vector<std::pair<std::string, std::set<std::string>>> expected = {
      {"int", {"integer", "number"}},   {"float", {"number"}},  {"integralFloat", {"number"}},
      {"bool", {"boolean"}},            {"zero", {"integer", "number"}}, {"text", {"string"}},
      {"array", {"array"}},             {"object", {"object"}}, {"null", {}},
      {"missing", {}},                  {"huge", {"number"}},
  };
  // Each key-and-reader pair is checked on its own, so a failure names both the key and the kind
  // of read.
  for (auto& [key, kinds] : expected)
    for (auto& [kind, read] : readers) EXPECT_EQ(read(key), kinds.count(kind) > 0) << key << " as " << kind;

  EXPECT_EQ(settings_.integer("int"), 5);
  EXPECT_EQ(settings_.number("float"), 1.5);
  EXPECT_EQ(settings_.boolean("bool"), true);
  EXPECT_EQ(settings_.string("text"), "x");
  // A value of another type gives the default, just as a missing key does: 0 under "zero" does not
  // count as the boolean false.
  EXPECT_EQ(settings_.integer("text", 47800), 47800) << "another type gives the caller's default";
  EXPECT_EQ(settings_.boolean("zero", true), true);
  EXPECT_EQ(settings_.string("missing", "d"), "d");
}

TEST_F(SettingsFile, WrittenValuesKeepTheirTypeAcrossInstances) {
  ASSERT_TRUE(settings_.set("port", 47801));
  ASSERT_TRUE(settings_.set("scale", 2.0));
  ASSERT_TRUE(settings_.set("flag", false));
  ASSERT_TRUE(settings_.set("name", "名前"));
  ASSERT_TRUE(settings_.set("list", Json::array({"a", "b"})));
  Settings reread(file_);
  EXPECT_EQ(reread.integer("port"), 47801);
  // 2.0 comes back from the file as a float, not as the integer 2.
  EXPECT_FALSE(reread.integer("scale")) << "2.0 stays a float";
  EXPECT_EQ(reread.number("scale"), 2.0);
  EXPECT_EQ(reread.boolean("flag"), false);
  EXPECT_FALSE(reread.integer("flag"));
  EXPECT_EQ(reread.string("name"), "名前");
  EXPECT_EQ(reread.array("list"), Json::array({"a", "b"}));

  // The remove goes through the second instance, yet settings_ sees it, because changes on disk
  // are noticed.
  EXPECT_TRUE(reread.remove("port"));
  EXPECT_FALSE(settings_.integer("port"));
}

TEST_F(SettingsFile, FileIsPrivateAndReplacedAtomically) {
  ASSERT_TRUE(settings_.set("a", 1));
  EXPECT_EQ(LHTest::fileMode(file_), 0600u);
  EXPECT_EQ(LHTest::fileMode(file_.parent_path()), 0700u);
  ino_t first = inodeOf(file_);
  // The loosened mode is undone by the next write, which brings in a new file with mode 0600
  // rather than keeping the old file's permissions.
  chmod(file_.c_str(), 0644);
  ASSERT_TRUE(settings_.set("b", 2));
  EXPECT_NE(inodeOf(file_), first) << "a new file is renamed over the old one";
  EXPECT_EQ(LHTest::fileMode(file_), 0600u);
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(file_.parent_path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"settings.json", "settings.json.bak"})) << "no temporary file is left behind";
  EXPECT_EQ(Json::parse(LHTest::readFile(file_)), Json({{"a", 1}, {"b", 2}}));
  // The backup is the file as it was before this write: {"a":1}, without "b".
  EXPECT_EQ(Json::parse(LHTest::readFile(settings_.backupFile())), Json({{"a", 1}})) << "the file it replaced";
  EXPECT_EQ(LHTest::fileMode(settings_.backupFile()), 0600u);
}

TEST_F(SettingsFile, UnreadableFileReadsAsEmpty) {
  std::filesystem::create_directories(file_.parent_path());
  LHTest::writeFile(file_, "{not json");
  // An unparsable file, or one whose top level is not an object, reads as if it held no values.
  EXPECT_FALSE(settings_.value("a"));
  LHTest::writeFile(file_, "[1,2]");
  // With an array at the top level, the key "0" is not taken as an index.
  EXPECT_FALSE(settings_.value("0"));
  // A set still works after such a file was read, and its value can be read back.
  ASSERT_TRUE(settings_.set("a", 1));
  EXPECT_EQ(settings_.integer("a"), 1);
}

TEST_F(SettingsFile, AFileThatIsNoObjectIsMovedAsideBeforeTheFirstWrite) {
  Log::setFile(dir_ / "host.log");
  auto bad = file_.parent_path() / "settings.json.bad";
  struct Case {
    const char* name;
    std::string content;
    bool moved;
  };
  // Only non-empty text that is not an object is moved aside. An empty or blank file is treated
  // like an empty store and simply overwritten.
  const std::vector<Case> cases = {
      {"cut off", R"({"pairedDevices":{"abc":)", true},
      {"an array", "[1,2]", true},
      {"a text", R"("x")", true},
      {"empty", "", false},
      {"blank", " \n", false},
      {"an object", R"({"a":0})", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(bad);
    std::filesystem::remove(settings_.backupFile());  // read instead of a damaged file: see below
    std::filesystem::remove(dir_ / "host.log");
    std::filesystem::create_directories(file_.parent_path());
    LHTest::writeFile(file_, c.content);
    // Reading only reports the key as missing; the damaged text stays where it is until the first
    // write.
    EXPECT_FALSE(settings_.value("connectCode"));
    EXPECT_FALSE(std::filesystem::exists(bad)) << "reading moves nothing";
    ASSERT_TRUE(settings_.set("connectCode", "000042"));
    // A second write checks that the file is moved aside only once. The counted log message must
    // appear exactly once.
    ASSERT_TRUE(settings_.set("port", 47801));
    EXPECT_EQ(settings_.string("connectCode"), "000042");
    EXPECT_EQ(std::filesystem::exists(bad), c.moved);
    if (c.moved) EXPECT_EQ(LHTest::readFile(bad), c.content);
    Log::flush();
    std::string log = std::filesystem::exists(dir_ / "host.log") ? LHTest::readFile(dir_ / "host.log") : "";
    size_t said = 0;
    // Counts every occurrence of the moved-aside message, so a repeated log line would fail the
    // check.
    for (size_t at = log.find("settings.json.bad に移しました"); at != std::string::npos;
         at = log.find("settings.json.bad に移しました", at + 1))
      ++said;
    EXPECT_EQ(said, c.moved ? 1u : 0u) << log;
  }
}

TEST_F(SettingsFile, UpdateIsOneReadModifyWriteUnderTheProcessLock) {
  // The closure returns whether to write; true stores both keys in one write.
  ASSERT_TRUE(settings_.update([](Json& root) {
    root["x"] = 1;
    root["y"] = "two";
    return true;
  }));
  EXPECT_EQ(settings_.integer("x"), 1);
  ino_t before = inodeOf(file_);
  EXPECT_TRUE(settings_.update([](Json& root) {
    root["x"] = 99;
    // Returning false writes nothing (the inode is unchanged) and throws away the change made to
    // root, so x stays 1.
    return false;  // nothing to write
  }));
  EXPECT_EQ(settings_.integer("x"), 1);
  EXPECT_EQ(inodeOf(file_), before);

  // Two instances over one file, many threads: no increment is lost.
  Settings other(file_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      Settings& s = t % 2 ? other : settings_;
      for (int i = 0; i < 20; ++i)
        s.update([](Json& root) {
          root["count"] = root.value("count", 0) + 1;
          return true;
        });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(settings_.integer("count"), 120);
}

// The parsed file is kept between reads; whatever changes the file on disk must still show, even
// a same-size edit in place within the file system's time granularity.
void changesOnDiskAreSeen(const std::filesystem::path& file) {
  // This instance reads the file before each change below, so its parsed copy can be out of date.
  Settings settings(file);
  auto rewriteInPlace = [&](const std::string& text) { LHTest::writeFile(file, text); };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"another instance writes", [&] { Settings(file).set("connectCode", "222222"); }, "222222"},
      {"same size, in place", [&] {
         std::string text = LHTest::readFile(file);
         // "111111" and "333333" are the same length, so the file size stays the same and only the
         // content differs, which a check of size or a whole-second time stamp alone would miss.
         rewriteInPlace(text.replace(text.find("111111"), 6, "333333"));
       }, "333333"},
      {"removed", [&] { std::filesystem::remove(file); }, std::nullopt},
      {"damaged: the file it replaced", [&] { rewriteInPlace(R"({"connectCode":"4444)"); }, "000000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two writes leave the backup holding "000000" and the file "111111". The damaged case then
    // falls back to the backup and expects "000000".
    for (const char* code : {"000000", "111111"})
      ASSERT_TRUE(settings.update([&](Json& root) {
        root = Json{{"connectCode", code}, {"port", 47800}};
        return true;
      }));
    ASSERT_EQ(settings.string("connectCode"), "111111");
    c.change();
    EXPECT_EQ(settings.string("connectCode"), c.code);
    // A write after the outside change must build on what is now on disk, not on the stale parsed
    // copy.
    ASSERT_TRUE(settings.set("port", 47801));
    EXPECT_EQ(Settings(file).string("connectCode"), c.code) << "a write keeps what the other side wrote";
    EXPECT_EQ(Settings(file).integer("port"), 47801);
  }
}

TEST_F(SettingsFile, ChangesOnDiskAreSeenByAnInstanceThatReadBefore) {
  Log::setFile(dir_ / "host.log");
  changesOnDiskAreSeen(file_);
}

// ext2 keeps time stamps in whole seconds, so a change within the same second cannot be told from
// the time stamp alone.
TEST_F(SettingsFile, ChangesOnDiskAreSeenWithWholeSecondTimeStamps) {
  Log::setFile(dir_ / "host.log");
  LHTest::SmallDisk disk(dir_ / "ext2", LHTest::SmallDisk::Kind::ext2, 1024);
  if (!disk.available()) GTEST_SKIP() << "needs root and mkfs.ext2 for a loop-mounted ext2";
  changesOnDiskAreSeen(disk.path() / "settings.json");
}

// One pairing, a toggle and the remote-access choice written by the host, then the file damaged
// as a crash, an editor or a disk may leave it.
TEST_F(SettingsFile, ADamagedFileReadsAsTheFileItReplaced) {
  Log::setFile(dir_ / "host.log");
  // Registers values to force after recovering from damage, together with a note for the notice.
  // Below, the remote-access URL stays empty after every recovery.
  settings_.setAfterDamage(Json{{"rendezvousURL", ""}}, "外出先からの接続は念のため切りました");
  const Json older = {{"pairedDevices", {{"abc", "iPhone"}}}, {"rendezvousURL", ""}, {"notifyConnections", false}};
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"cut in half", [](const std::string& t) { return t.substr(0, t.size() / 2); }},
      {"an array", [](const std::string&) { return std::string("[]"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole folder starts each case without a file, a backup or a .bad copy.
    std::filesystem::remove_all(file_.parent_path());
    StorageHealth::clear("settings-restored");
    // The update leaves older in the file. The set then makes older the backup and adds
    // designStyle only to the file, which is damaged next.
    ASSERT_TRUE(settings_.update([&](Json& root) {
      root = older;
      return true;
    }));
    ASSERT_TRUE(settings_.set("designStyle", "normal"));
    LHTest::writeFile(file_, c.damage(LHTest::readFile(file_)));

    // A new instance reads the damaged file as a restart would, without anything parsed earlier.
    Settings restarted(file_);
    restarted.setAfterDamage(Json{{"rendezvousURL", ""}}, "外出先からの接続は念のため切りました");
    EXPECT_EQ(restarted.object("pairedDevices"), older["pairedDevices"]);
    EXPECT_EQ(restarted.boolean("notifyConnections"), false);
    EXPECT_EQ(restarted.string("rendezvousURL"), "") << "remote access stays off";
    EXPECT_FALSE(restarted.string("designStyle")) << "the last change is what was lost";
    EXPECT_EQ(StorageHealth::notices(),
              std::vector<std::string>{"設定ファイル（settings.json）が壊れていたため、前回保存した控え（settings.json.bak）から戻しました"});

    const std::string damaged = LHTest::readFile(file_);
    // The first write after recovery moves the damaged text to settings.json.bad and writes the
    // recovered store with the new change. The backup still holds older.
    ASSERT_TRUE(restarted.set("designStyle", "compact"));
    EXPECT_EQ(LHTest::readFile(file_.parent_path() / "settings.json.bad"), damaged) << "kept for rescue";
    Json now = Json::parse(LHTest::readFile(file_));
    EXPECT_EQ(now["pairedDevices"], older["pairedDevices"]);
    EXPECT_EQ(now["designStyle"], "compact");
    EXPECT_EQ(Json::parse(LHTest::readFile(settings_.backupFile())), older) << "a damaged file never becomes the backup";
  }
  StorageHealth::clear("settings-restored");
}

// A bad byte in a device name spoils nothing else: the file reads with the byte replaced, newer
// than its backup, and the damaged file is kept aside at the next write.
TEST_F(SettingsFile, BadBytesInATextAreReplacedAndTheRestKept) {
  Log::setFile(dir_ / "host.log");
  StorageHealth::clear("settings-restored");
  ASSERT_TRUE(settings_.set("pairedDevices", Json{{"abc", "iPhone"}, {"def", "iPad"}}));
  ASSERT_TRUE(settings_.set("rendezvousURL", ""));
  std::string text = LHTest::readFile(file_);
  // Replacing the first character of the name with the byte 0xFF makes the text invalid UTF-8
  // while the JSON structure stays intact.
  text.replace(text.find("iPhone"), 1, "\xFF");
  LHTest::writeFile(file_, text);
  Settings restarted(file_);
  EXPECT_EQ(restarted.object("pairedDevices"), (Json{{"abc", "\uFFFDPhone"}, {"def", "iPad"}}));
  // rendezvousURL was written after the backup was made, so reading it back shows the damaged file
  // was used, not its backup.
  EXPECT_EQ(restarted.string("rendezvousURL"), "") << "the newest change is kept";
  EXPECT_EQ(StorageHealth::notices(), std::vector<std::string>{"設定ファイル（settings.json）の読めない文字を「\uFFFD」に置き換えて読みました"});
  ASSERT_TRUE(restarted.set("designStyle", "normal"));
  // The next write keeps the raw text with the 0xFF byte aside, just as for a damaged file.
  EXPECT_EQ(LHTest::readFile(file_.parent_path() / "settings.json.bad"), text);
  StorageHealth::clear("settings-restored");
}

TEST_F(SettingsFile, WithoutAReadableBackupADamagedFileResetsAndRemoteAccessStaysOff) {
  Log::setFile(dir_ / "host.log");
  struct Case {
    const char* name;
    std::optional<std::string> backup;
    std::string notice;
  };
  const std::string reset = "設定ファイル（settings.json）が壊れていて控えも読めないため、設定を初めの状態に戻しました";
  const std::string restored = "設定ファイル（settings.json）が壊れていたため、前回保存した控え（settings.json.bak）から戻しました";
  // The note from setAfterDamage is added to the notice only when forcing the value changed
  // something. Without a readable backup the store is reset and the URL set again, and a backup
  // with the URL filled in is changed too. A backup with it already empty gives the plain notice.
  const std::vector<Case> cases = {
      {"no backup", std::nullopt, reset + "。外出先からの接続は念のため切りました"},
      {"a damaged backup", std::string(R"({"rendezvousURL":"htt)"), reset + "。外出先からの接続は念のため切りました"},
      {"a backup with remote access on", std::string(R"({"rendezvousURL":"https://rv.example"})"),
       restored + "。外出先からの接続は念のため切りました"},
      {"a backup with remote access off", std::string(R"({"rendezvousURL":""})"), restored},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file_.parent_path());
    std::filesystem::create_directories(file_.parent_path());
    StorageHealth::clear("settings-restored");
    if (c.backup) LHTest::writeFile(settings_.backupFile(), *c.backup);
    // The file is cut off in the middle of a key, so it cannot be parsed and the backup, if
    // readable, is used instead.
    LHTest::writeFile(file_, R"({"rendezvousURL":"","pairedDev)");
    Settings settings(file_);
    settings.setAfterDamage(Json{{"rendezvousURL", ""}}, "外出先からの接続は念のため切りました");
    EXPECT_EQ(settings.string("rendezvousURL"), "");
    EXPECT_EQ(StorageHealth::notices(), std::vector<std::string>{c.notice});
  }
  StorageHealth::clear("settings-restored");
}

TEST_F(SettingsFile, AValueAlreadyStoredWritesNothing) {
  ASSERT_TRUE(settings_.set("macPixelSize", Json::array({1440, 900})));
  ASSERT_TRUE(settings_.set("scale", 2));
  ASSERT_TRUE(settings_.set("pairedDevices", Json{{"abc", "iPhone"}}));
  struct Case {
    const char* name;
    std::function<bool()> write;
    bool written;
  };
  // A value equal to the stored one, by set or by update, writes nothing. The integer 2 and the
  // float 2.0 count as different, so that set replaces the file.
  const std::vector<Case> cases = {
      {"the same array", [&] { return settings_.set("macPixelSize", Json::array({1440, 900})); }, false},
      {"the same object by update", [&] {
         return settings_.update([](Json& root) {
           root["pairedDevices"]["abc"] = "iPhone";
           return true;
         });
       }, false},
      {"an integer as a float", [&] { return settings_.set("scale", 2.0); }, true},
      {"another array", [&] { return settings_.set("macPixelSize", Json::array({1280, 800})); }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ino_t before = inodeOf(file_);
    EXPECT_TRUE(c.write());
    EXPECT_EQ(inodeOf(file_) != before, c.written);
  }
  EXPECT_EQ(Settings(file_).number("scale"), 2.0);
  EXPECT_FALSE(Settings(file_).integer("scale"));
}

// An edit changes the store itself: written when it says it changed something, and a write that
// fails leaves the store as the file holds it.
TEST_F(SettingsFile, AnEditIsWrittenOnlyWhenItChangedAndNeverPretended) {
  Log::setFile(dir_ / "host.log");
  LHTest::SmallDisk disk(file_.parent_path(), LHTest::SmallDisk::Kind::tmpfs, 64);
  if (!disk.available()) GTEST_SKIP() << "needs root to mount a small file system";
  ASSERT_TRUE(settings_.set("pairedDevices", Json{{"abc", "iPhone"}}));
  ino_t before = inodeOf(file_);
  uint64_t generation = settings_.generation();
  // The closure returns false because the root has no "nothing" key, so neither the file nor
  // generation() changes.
  EXPECT_TRUE(settings_.edit([](Json& root) { return root.contains("nothing"); }));
  EXPECT_EQ(inodeOf(file_), before) << "nothing changed, nothing written";
  EXPECT_EQ(settings_.generation(), generation);

  EXPECT_TRUE(settings_.edit([](Json& root) {
    root["pairedDevices"]["def"] = "iPad";
    return true;
  }));
  EXPECT_NE(inodeOf(file_), before);
  EXPECT_NE(settings_.generation(), generation);
  EXPECT_EQ(Settings(file_).object("pairedDevices"), (Json{{"abc", "iPhone"}, {"def", "iPad"}}));

  // With the disk full, the edit fails and the store keeps what the file holds: "abc" stays and
  // "ghi" is not added.
  disk.fill();
  EXPECT_FALSE(settings_.edit([](Json& root) {
    root["pairedDevices"].erase("abc");
    root["pairedDevices"]["ghi"] = "Pixel";
    return true;
  }));
  EXPECT_EQ(settings_.object("pairedDevices"), (Json{{"abc", "iPhone"}, {"def", "iPad"}})) << "what could not be saved is not pretended";
  disk.free();
  // Once space is back, the same kind of edit succeeds and a new instance reads all three entries.
  EXPECT_TRUE(settings_.edit([](Json& root) {
    root["pairedDevices"]["ghi"] = "Pixel";
    return true;
  }));
  EXPECT_EQ(Settings(file_).object("pairedDevices"), (Json{{"abc", "iPhone"}, {"def", "iPad"}, {"ghi", "Pixel"}}));
}

// Each write made here says which top-level keys it changed, so a keeper of something made from a
// few keys (the device list) skips the others' writes; a file read from disk says nothing.
TEST_F(SettingsFile, EachWriteSaysTheKeysItChanged) {
  ASSERT_TRUE(settings_.set("pairedDevices", Json{{"abc", "iPhone"}, {"def", "iPad"}}));
  ASSERT_TRUE(settings_.set("port", 47800));
  using Keys = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::function<bool()> write;
    bool written;
    Keys keys;
  };
  // Changed keys are listed in sorted order, not in the order the closure made the changes:
  // "inviteHash" comes before "port". A change seen from disk, or an edit that names no keys,
  // still raises generation() but leaves keysWritten empty (nullopt).
  const std::vector<Case> cases = {
      {"a new key", [&] { return settings_.set("designStyle", "dark"); }, true, Keys({"designStyle"})},
      {"the same value", [&] { return settings_.set("designStyle", "dark"); }, false, {}},
      {"a key removed", [&] { return settings_.remove("designStyle"); }, true, Keys({"designStyle"})},
      {"a key that is not there removed", [&] { return settings_.remove("designStyle"); }, false, {}},
      {"one value within a large one by update", [&] {
         return settings_.update([](Json& root) {
           root["pairedDevices"]["abc"] = "iPhone 2";
           return true;
         });
       }, true, Keys({"pairedDevices"})},
      {"one key in, one out by update", [&] {
         return settings_.update([](Json& root) {
           root.erase("port");
           root["inviteHash"] = "h";
           return true;
         });
       }, true, Keys({"inviteHash", "port"})},
      {"an update that changes nothing", [&] {
         return settings_.update([](Json& root) {
           root["inviteHash"] = "h";
           return true;
         });
       }, false, {}},
      {"an update that changed and then said no", [&] {
         // The closure removes an entry and then returns false; the store must go back to what the
         // file holds, which the loop below checks.
         return settings_.update([](Json& root) {
           root["pairedDevices"].erase("def");
           return false;
         });
       }, false, {}},
      {"an edit that names its keys", [&] {
         return settings_.edit([](Json& root) {
           root["pairedDevices"]["ghi"] = "Pixel";
           return true;
         }, {"pairedDevices"});
       }, true, Keys({"pairedDevices"})},
      {"an edit that does not", [&] {
         return settings_.edit([](Json& root) {
           root["pairedDevices"].erase("ghi");
           return true;
         });
       }, true, std::nullopt},
      {"another instance", [&] { return Settings(file_).set("port", 47801); }, true, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = settings_.generation();
    const ino_t file = inodeOf(file_);
    const Json stored = Json::parse(LHTest::readFile(file_));
    EXPECT_TRUE(c.write());
    EXPECT_EQ(inodeOf(file_) != file, c.written);
    // generation() rises by exactly one for each write that replaced the file, and not at all
    // otherwise.
    EXPECT_EQ(settings_.generation(), before + (c.written ? 1 : 0));
    if (c.written) EXPECT_EQ(settings_.keysWritten(settings_.generation()), c.keys);
    // What is held is what the file holds, also after a change that was taken back.
    const Json onDisk = Json::parse(LHTest::readFile(file_));
    // After every case, including a change taken back, each key as held in memory matches the
    // file, and a key missing from the file reads as absent.
    for (const char* key : {"pairedDevices", "port", "designStyle", "inviteHash"})
      EXPECT_EQ(settings_.value(key), onDisk.contains(key) ? std::optional<Json>(onDisk[key]) : std::nullopt) << key;
    if (!c.written) EXPECT_EQ(onDisk, stored);
  }
}

// A write changed in place that cannot be saved leaves what the file holds, whichever way it came.
TEST_F(SettingsFile, AWriteInPlaceThatFailsLeavesWhatTheFileHolds) {
  Log::setFile(dir_ / "host.log");
  LHTest::SmallDisk disk(file_.parent_path(), LHTest::SmallDisk::Kind::tmpfs, 64);
  if (!disk.available()) GTEST_SKIP() << "needs root to mount a small file system";
  ASSERT_TRUE(settings_.set("pairedDevices", Json{{"abc", "iPhone"}}));
  ASSERT_TRUE(settings_.set("port", 47800));
  // With the disk full, every case below fails, whatever kind of write it uses.
  disk.fill();
  struct Case {
    const char* name;
    std::function<bool()> write;
  };
  const std::vector<Case> cases = {
      {"set", [&] { return settings_.set("port", 47801); }},
      {"remove", [&] { return settings_.remove("port"); }},
      {"update", [&] {
         return settings_.update([](Json& root) {
           root["pairedDevices"]["def"] = "iPad";
           root["port"] = 1;
           return true;
         });
       }},
      {"an edit naming its entries", [&] {
         // Entries maps a top-level key to the names of the entries the edit changed inside that
         // object.
         return settings_.editEntries([](Json& root, Settings::Entries& entries) {
           root["pairedDevices"]["abc"] = "renamed";
           entries["pairedDevices"] = {"abc"};
           return true;
         });
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.write());
    EXPECT_EQ(settings_.integer("port"), 47800);
    EXPECT_EQ(settings_.object("pairedDevices"), (Json{{"abc", "iPhone"}}));
  }
  disk.free();
  // The text made for the change that failed is not taken for the entry's.
  ASSERT_TRUE(settings_.editEntries([](Json& root, Settings::Entries& entries) {
    root["pairedDevices"]["xyz"] = "iPad";
    entries["pairedDevices"] = {"xyz"};
    return true;
  }));
  // The file must be exactly dump(2) plus a newline: "abc" is still "iPhone", not the "renamed"
  // from the failed edit.
  EXPECT_EQ(LHTest::readFile(file_), Json({{"pairedDevices", {{"abc", "iPhone"}, {"xyz", "iPad"}}}, {"port", 47800}}).dump(2) + "\n");
}

// The file holds exactly the store's dump with an indent of two, also when only some entries of
// its objects changed since the last write (their text is then kept from that write).
TEST_F(SettingsFile, TheFileIsTheStoresDumpAfterEveryKindOfChange) {
  // The store mixes nested objects, escapes, non-ASCII text, an empty object and an array with
  // -0.0, so each change below is compared against a full dump. The cases change this one store in
  // turn, so each builds on the last.
  Json store = {{"pairedDevices", {{"h1", "iPhone"}, {"h2", "端末"}, {"h3", "a\"quote\\ and\nline"}}},
                {"pairedDeviceInfo", {{"h1", {{"id", "x"}, {"last", "1.5"}}}, {"h2", {{"id", ""}, {"last", "2.0"}}}}},
                {"port", 47800},
                {"empty", Json::object()},
                {"list", Json::array({1, 2.5, -0.0, "x", Json::array(), Json::object()})}};
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"the first write", [](Json&) {}},
      {"one entry changed", [](Json& j) { j["pairedDeviceInfo"]["h2"]["last"] = "3.0"; }},
      {"an entry in and one out", [](Json& j) {
         j["pairedDevices"].erase("h1");
         j["pairedDevices"]["h0"] = "first";
         j["pairedDevices"]["h9"] = "last";
       }},
      {"a float for an integer", [](Json& j) {
         j["pairedDeviceInfo"]["h1"]["n"] = 1.0;
         j["empty"]["z"] = 0.0;
       }},
      {"a negative float", [](Json& j) { j["empty"]["z"] = -1.5; }},
      {"an unsigned and a large float", [](Json& j) {
         j["pairedDeviceInfo"]["h1"]["n"] = uint64_t(18446744073709551615ull);
         j["pairedDeviceInfo"]["h2"]["n"] = 1e300;
       }},
      {"bytes that are no UTF-8, keys with quotes", [](Json& j) {
         j["pairedDevices"]["h\"q"] = std::string("bad \xff byte");
         j["pairedDevices"][std::string("k\xfe")] = "v";
       }},
      {"an object emptied", [](Json& j) { j["pairedDeviceInfo"] = Json::object(); }},
      {"an object that was a text", [](Json& j) { j["port"] = Json{{"a", 1}}; }},
      {"all gone", [](Json& j) { j = Json::object(); }},
      {"back again", [&](Json& j) { j = Json{{"pairedDevices", {{"h1", "iPhone"}}}}; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(store);
    ASSERT_TRUE(settings_.update([&](Json& root) {
      root = store;
      return true;
    }));
    // The replace error handler writes invalid UTF-8 bytes as U+FFFD instead of throwing, which is
    // what the file must hold for the bad-byte case.
    EXPECT_EQ(LHTest::readFile(file_), store.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  }
}

// An edit that names the entries it changed has only their text made again; whatever else
// changed the store since (another process, another kind of write, a write taken back, an edit
// that named too few) the file holds exactly the store's dump.
TEST_F(SettingsFile, AnEditNamingItsEntriesLeavesTheFileTheStoresDump) {
  Json store = {{"pairedDevices", {{"h2", "two"}, {"h4", "four"}, {"h6", "six"}}},
                {"pairedDeviceInfo", {{"h2", {{"id", "a"}, {"last", "1.0"}}}, {"h4", {{"id", "b"}, {"last", "2.0"}}}}},
                {"port", 47800}};
  ASSERT_TRUE(settings_.update([&](Json& root) {
    root = store;
    return true;
  }));
  using Entries = Settings::Entries;
  struct Case {
    const char* name;
    std::function<void()> before;                   // a change made some other way first
    std::function<void(Json&, Entries&)> change;  // the edit, naming what it changed
  };
  // Applies the change both to the expected store and, through a separate Settings instance, to
  // the file, so settings_ must notice a change it did not make.
  auto other = [&](std::function<void(Json&)> f) {
    return [&, f] {
      f(store);
      ASSERT_TRUE(Settings(file_).update([&](Json& root) {
        f(root);
        return true;
      }));
    };
  };
  // Builds an edit that applies f and names the given entries under one key.
  auto named = [](const char* key, std::vector<std::string> names, std::function<void(Json&)> f) {
    return [=](Json& root, Entries& entries) {
      f(root);
      entries[key] = names;
    };
  };
  const std::vector<Case> cases = {
      {"one entry longer", nullptr, named("pairedDevices", {"h4"}, [](Json& j) { j["pairedDevices"]["h4"] = "four, renamed"; })},
      {"one entry shorter", nullptr, named("pairedDevices", {"h4"}, [](Json& j) { j["pairedDevices"]["h4"] = "4"; })},
      {"first and last in, one out", nullptr, named("pairedDevices", {"h1", "h4", "h9"}, [](Json& j) {
         j["pairedDevices"]["h1"] = "one";
         j["pairedDevices"].erase("h4");
         j["pairedDevices"]["h9"] = "nine";
       })},
      {"two objects, a name twice and one that is nowhere", nullptr, [](Json& j, Entries& e) {
         j["pairedDevices"]["h3"] = "three";
         j["pairedDeviceInfo"]["h3"] = {{"id", "c"}, {"last", "3.0"}};
         j["pairedDeviceInfo"].erase("h2");
         e["pairedDevices"] = {"h3", "h3", "h7"};
         e["pairedDeviceInfo"] = {"h2", "h3"};
       }},
      {"an entry the edit did not name", nullptr, named("pairedDevices", {"h1"}, [](Json& j) {
         j["pairedDevices"]["h1"] = "one again";
         j["pairedDevices"]["h5"] = "five, unnamed";
       })},
      {"after another process changed an entry", other([](Json& j) { j["pairedDevices"]["h6"] = "six by hand"; }),
       named("pairedDevices", {"h9"}, [](Json& j) { j["pairedDevices"]["h9"] = "nine again"; })},
      {"after a set of the whole object", [&] {
         store["pairedDeviceInfo"]["h8"] = {{"id", "d"}, {"last", "8.0"}};
         ASSERT_TRUE(settings_.set("pairedDeviceInfo", store["pairedDeviceInfo"]));
       }, named("pairedDeviceInfo", {"h3"}, [](Json& j) { j["pairedDeviceInfo"]["h3"]["last"] = "3.5"; })},
      {"after an update", [&] {
         store["pairedDevices"]["h2"] = "two by update";
         ASSERT_TRUE(settings_.update([](Json& root) {
           root["pairedDevices"]["h2"] = "two by update";
           return true;
         }));
       }, named("pairedDevices", {"h1"}, [](Json& j) { j["pairedDevices"]["h1"] = "one, third"; })},
      {"after an update taken back", [&] {
         ASSERT_TRUE(settings_.update([](Json& root) {
           root["pairedDevices"]["h1"] = "never written";
           return false;
         }));
       }, named("pairedDevices", {"h6"}, [](Json& j) { j["pairedDevices"]["h6"] = "six, third"; })},
      {"a key that was no object", other([](Json& j) { j["port"] = "text"; }),
       named("port", {"a"}, [](Json& j) { j["port"] = Json{{"a", 1}}; })},
      {"an object emptied", nullptr, named("pairedDeviceInfo", {"h3", "h4", "h8"}, [](Json& j) {
         for (const char* h : {"h3", "h4", "h8"}) j["pairedDeviceInfo"].erase(h);
       })},
      {"and filled again", nullptr, named("pairedDeviceInfo", {"h1"}, [](Json& j) { j["pairedDeviceInfo"]["h1"] = {{"id", "e"}}; })},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    Entries ignored;
    // The change is first made on the expected store with a throwaway Entries. This also records
    // how many keys the edit will name.
    c.change(store, ignored);
    ASSERT_TRUE(settings_.editEntries([&](Json& root, Entries& entries) {
      c.change(root, entries);
      return true;
    }));
    EXPECT_EQ(LHTest::readFile(file_), store.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
    // keysWritten lists as many keys as the edit named, for example two for the case naming both
    // pairedDevices and pairedDeviceInfo.
    EXPECT_EQ(settings_.keysWritten(settings_.generation()).value_or(std::vector<std::string>()).size(), ignored.size());
  }
}

// A full or read-only folder: the write is a failure, said once in the log and to the user,
// until a write succeeds again.
TEST_F(SettingsFile, AWriteThatFailsIsReportedUntilOneSucceeds) {
  Log::setFile(dir_ / "host.log");
  LHTest::SmallDisk disk(file_.parent_path(), LHTest::SmallDisk::Kind::tmpfs, 64);
  if (!disk.available()) GTEST_SKIP() << "needs root to mount a small file system";
  // Written before the failure, so the last check shows that failed writes lost nothing already
  // saved.
  ASSERT_TRUE(settings_.set("connectCode", "111111"));
  struct Case {
    const char* name;
    std::function<void()> make, undo;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"full", [&] { disk.fill(); }, [&] { disk.free(); }, "ディスクがいっぱいです"},
      {"read-only", [&] { disk.setReadOnly(true); }, [&] { disk.setReadOnly(false); }, "書き込みできない場所です"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // Two failing writes in a row still give a single notice and a single log line, counted below.
    EXPECT_FALSE(settings_.set("notifyConnections", false));
    EXPECT_FALSE(settings_.set("designStyle", "normal"));
    EXPECT_EQ(settings_.boolean("notifyConnections"), std::nullopt) << "what could not be saved is not pretended";
    EXPECT_EQ(StorageHealth::notices(), std::vector<std::string>{"設定を保存できません（" + c.reason + "）"});
    c.undo();
    EXPECT_TRUE(settings_.set("notifyConnections", false));
    // A successful write clears the notice.
    EXPECT_TRUE(StorageHealth::notices().empty());
    // Removing the key lets the next case start with the same store.
    EXPECT_TRUE(settings_.remove("notifyConnections"));
    Log::flush();
    std::string log = LHTest::readFile(dir_ / "host.log");
    size_t said = 0;
    // The log is kept across cases, but the search includes the reason, so each case counts only
    // its own line.
    for (size_t at = log.find("settings.json を保存できません（" + c.reason); at != std::string::npos;
         at = log.find("settings.json を保存できません（" + c.reason, at + 1))
      ++said;
    EXPECT_EQ(said, 1u) << log;
  }
  EXPECT_EQ(Settings(file_).string("connectCode"), "111111");
}

TEST(SettingsShared, LivesUnderTheConfigHome) {
  // TempHome points the home directory at a temporary folder, so shared() must build its path from
  // it under .config.
  LHTest::TempHome home;
  EXPECT_EQ(Settings::shared().file(), home.path() / ".config" / "Lumenhaven" / "settings.json");
}

}  // namespace
