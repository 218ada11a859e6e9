#include "base/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/Log.h"
#include "base/Paths.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {


ino_t inodeOf(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_ino;
}

class SettingsFile : public testing::Test {
 protected:
  LHTest::TempDir dir_;
  std::filesystem::path file_ = dir_ / "Lumenhaven" / "settings.json";
  Settings settings_{file_};
};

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
  for (auto& [key, kinds] : expected)
    for (auto& [kind, read] : readers) EXPECT_EQ(read(key), kinds.count(kind) > 0) << key << " as " << kind;

  EXPECT_EQ(settings_.integer("int"), 5);
  EXPECT_EQ(settings_.number("float"), 1.5);
  EXPECT_EQ(settings_.boolean("bool"), true);
  EXPECT_EQ(settings_.string("text"), "x");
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
  EXPECT_FALSE(reread.integer("scale")) << "2.0 stays a float";
  EXPECT_EQ(reread.number("scale"), 2.0);
  EXPECT_EQ(reread.boolean("flag"), false);
  EXPECT_FALSE(reread.integer("flag"));
  EXPECT_EQ(reread.string("name"), "名前");
  EXPECT_EQ(reread.array("list"), Json::array({"a", "b"}));

  EXPECT_TRUE(reread.remove("port"));
  EXPECT_FALSE(settings_.integer("port"));
}

TEST_F(SettingsFile, FileIsPrivateAndReplacedAtomically) {
  ASSERT_TRUE(settings_.set("a", 1));
  EXPECT_EQ(LHTest::fileMode(file_), 0600u);
  EXPECT_EQ(LHTest::fileMode(file_.parent_path()), 0700u);
  ino_t first = inodeOf(file_);
  chmod(file_.c_str(), 0644);
  ASSERT_TRUE(settings_.set("b", 2));
  EXPECT_NE(inodeOf(file_), first) << "a new file is renamed over the old one";
  EXPECT_EQ(LHTest::fileMode(file_), 0600u);
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(file_.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
  EXPECT_EQ(Json::parse(LHTest::readFile(file_)), Json({{"a", 1}, {"b", 2}}));
}

TEST_F(SettingsFile, UnreadableFileReadsAsEmpty) {
  std::filesystem::create_directories(file_.parent_path());
  LHTest::writeFile(file_, "{not json");
  EXPECT_FALSE(settings_.value("a"));
  LHTest::writeFile(file_, "[1,2]");
  EXPECT_FALSE(settings_.value("0"));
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
    std::filesystem::remove(dir_ / "host.log");
    std::filesystem::create_directories(file_.parent_path());
    LHTest::writeFile(file_, c.content);
    EXPECT_FALSE(settings_.value("connectCode"));
    EXPECT_FALSE(std::filesystem::exists(bad)) << "reading moves nothing";
    ASSERT_TRUE(settings_.set("connectCode", "000042"));
    ASSERT_TRUE(settings_.set("port", 47801));
    EXPECT_EQ(settings_.string("connectCode"), "000042");
    EXPECT_EQ(std::filesystem::exists(bad), c.moved);
    if (c.moved) EXPECT_EQ(LHTest::readFile(bad), c.content);
    Log::flush();
    std::string log = std::filesystem::exists(dir_ / "host.log") ? LHTest::readFile(dir_ / "host.log") : "";
    size_t said = 0;
    for (size_t at = log.find("settings.json.bad に移しました"); at != std::string::npos;
         at = log.find("settings.json.bad に移しました", at + 1))
      ++said;
    EXPECT_EQ(said, c.moved ? 1u : 0u) << log;
  }
}

TEST_F(SettingsFile, UpdateIsOneReadModifyWriteUnderTheProcessLock) {
  ASSERT_TRUE(settings_.update([](Json& root) {
    root["x"] = 1;
    root["y"] = "two";
    return true;
  }));
  EXPECT_EQ(settings_.integer("x"), 1);
  ino_t before = inodeOf(file_);
  EXPECT_TRUE(settings_.update([](Json& root) {
    root["x"] = 99;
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

TEST_F(SettingsFile, ChangesOnDiskAreSeenByAnInstanceThatReadBefore) {
  // The parsed file is kept between reads; whatever changes the file on disk must still show.
  Log::setFile(dir_ / "host.log");
  auto rewriteInPlace = [&](const std::string& text) {
    struct stat before {};
    stat(file_.c_str(), &before);
    LHTest::writeFile(file_, text);
    // A hand edit comes later than the last write; make that explicit for same-size edits.
    timespec times[2] = {{before.st_mtim.tv_sec + 1, 0}, {before.st_mtim.tv_sec + 1, 0}};
    utimensat(AT_FDCWD, file_.c_str(), times, 0);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"another instance writes", [&] { Settings(file_).set("connectCode", "222222"); }, "222222"},
      {"same size, in place", [&] { rewriteInPlace(R"({"connectCode":"333333","port":47800})"); }, "333333"},
      {"removed", [&] { std::filesystem::remove(file_); }, std::nullopt},
      {"damaged", [&] { rewriteInPlace(R"({"connectCode":"4444)"); }, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(settings_.update([](Json& root) {
      root = Json{{"connectCode", "111111"}, {"port", 47800}};
      return true;
    }));
    ASSERT_EQ(settings_.string("connectCode"), "111111");
    c.change();
    EXPECT_EQ(settings_.string("connectCode"), c.code);
    ASSERT_TRUE(settings_.set("port", 47801));
    EXPECT_EQ(Settings(file_).string("connectCode"), c.code) << "a write keeps what the other side wrote";
    EXPECT_EQ(Settings(file_).integer("port"), 47801);
  }
}

TEST(SettingsShared, LivesUnderTheConfigHome) {
  LHTest::TempHome home;
  EXPECT_EQ(Settings::shared().file(), home.path() / ".config" / "Lumenhaven" / "settings.json");
}

}  // namespace
