// ctest-lock: xserver
// What the user has is never lost: the real host, each case in a fresh home, meets its files as a
// crash, an editor or a full disk leaves them, and every device that was paired still gets in.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

#include "base/Clock.h"
#include "records/Records.h"
#include "support/HostProcess.h"
#include "support/SmallDisk.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// Pairings as the host stores them, with the tokens the devices hold.
struct Seeded {
  // Settings hold only SHA-256 hashes of the tokens, as keys of both pairedDevices and
  // pairedDeviceInfo; the plain tokens stay here for the devices.
  Json settings = Json::object();
  std::vector<std::string> tokens;
};

Seeded seeded(int count) {
  Seeded s;
  Json names = Json::object(), info = Json::object();
  for (int i = 0; i < count; ++i) {
    char token[40];
    // Seventeen letters plus fifteen zero-padded digits fill 32 of the 40 bytes.
    std::snprintf(token, sizeof token, "SeededDeviceToken%015d", i);
    s.tokens.push_back(token);
    std::string hash = sha256Hex(std::string(token));
    names[hash] = "端末 " + std::to_string(i);
    info[hash] = {{"id", "seed-" + std::to_string(i)}, {"last", "1700000000.0"}};
  }
  s.settings["pairedDevices"] = names;
  s.settings["pairedDeviceInfo"] = info;
  return s;
}

::testing::AssertionResult logsInWithToken(const HostProcess& host, const std::string& token, const std::string& id) {
  std::string failure;
  // An empty code with a token asks the host to recognise an earlier pairing; the client is closed
  // whatever the outcome.
  auto session = helloSession(host, helloJson("", "端末", id, {{"token", token}}), "127.0.0.1", &failure);
  if (session.client) session.client->close();
  if (session.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "token " << token << ": " << failure << session.ack.dump();
}

// The new device's token, or "" when refused (the reason in `error`).
std::string codeLogin(const HostProcess& host, const std::string& id, std::string* error = nullptr) {
  std::string failure;
  auto session = helloSession(host, helloJson(HostProcess::code, "新しい端末", id), "127.0.0.1", &failure);
  if (session.client) session.client->close();
  // The refusal reason joins the session's error with the helper's failure text.
  if (error) *error = session.ok() ? "" : session.error() + failure;
  return session.ok() ? session.token() : "";
}

Json settingsFile(const HostProcess& host) {
  // Exceptions are off, so a file that does not parse yields a discarded value rather than a
  // throw.
  return Json::parse(readFile(host.home() / "config" / "Lumenhaven" / "settings.json"), nullptr, false);
}

// The do-while(false) makes the macro one statement; its ASSERT returns from the enclosing void
// lambda, ending only the current case.
#define START(host)                          \
  do {                                       \
    auto error = (host).start();             \
    ASSERT_FALSE(error) << *error;           \
  } while (false)

// The old run must exit with 0 before the next start.
#define RESTART(host)                               \
  do {                                              \
    ASSERT_EQ((host).stop(), 0) << (host).output(); \
    START(host);                                    \
  } while (false)

struct Case {
  const char* name;
  // Each case is a lambda, so a failed ASSERT or a skip inside it returns from that case and the
  // loop goes on to the next.
  std::function<void()> run;
};

TEST(HostDataTest, WhatTheUserHasIsNeverLost) {
  const std::vector<Case> cases = {
      {"one pairing value of the wrong type",
       [] {
         Seeded s = seeded(5);
         const std::string bad = sha256Hex(s.tokens[2]);
         // Device 2's name becomes an integer; devices 0, 1, 3 and 4 must still get in.
         s.settings["pairedDevices"][bad] = 5;
         HostProcess host(s.settings);
         START(host);
         std::vector<int> good = {0, 1, 3, 4};
         for (int i : good) EXPECT_TRUE(logsInWithToken(host, s.tokens[i], "seed-" + std::to_string(i)));
         RESTART(host);
         std::string fresh = codeLogin(host, "fresh");
         ASSERT_FALSE(fresh.empty());
         RESTART(host);
         for (int i : good) EXPECT_TRUE(logsInWithToken(host, s.tokens[i], "seed-" + std::to_string(i))) << "after a restart";
         EXPECT_TRUE(logsInWithToken(host, fresh, "fresh"));
         Json stored = settingsFile(host);
         EXPECT_EQ(stored["pairedDevices"][bad], 5) << "written back as it was";
         // Five seeded entries plus the fresh pairing make six, the bad one among them.
         EXPECT_EQ(stored["pairedDevices"].size(), 6u);
         EXPECT_TRUE(host.waitLog("登録した端末の記録のうち 1 件を読めないため飛ばします"));
         EXPECT_EQ(host.stop(), 0) << host.output();
       }},
      {"one unknown history kind among twelve",
       [] {
         HostProcess host;
         Json entries = Json::array();
         // Entries sit one minute apart, newest first, with dates shifted by referenceDateOffset;
         // entry 4 has an unknown kind, and entries 0, 3, 6 and 9 are wrongCode.
         const double now = double(std::time(nullptr));
         for (int i = 0; i < 12; ++i) {
           char id[40];
           std::snprintf(id, sizeof id, "0F8B5E2A-1C3D-4E5F-8A9B-%012d", i);
           entries.push_back({{"id", id}, {"date", now - 60.0 * (i + 1) - referenceDateOffset},
                              {"kind", i == 4 ? "hacked" : i % 3 ? "connected" : "wrongCode"},
                              {"device", "端末 " + std::to_string(i)}, {"route", "同じ Wi-Fi・192.168.1.20"}});
         }
         std::filesystem::create_directories(host.dataDir());
         writeFile(host.dataDir() / "history.json", entries.dump());
         START(host);
         ASSERT_FALSE(codeLogin(host, "fresh").empty());
         EXPECT_TRUE(waitUntil([&] {
           Json h = host.history();
           // Twelve after one registration means the eleven readable entries were kept and the
           // unknown one dropped.
           return h.is_array() && h.size() == 12 && h[0]["kind"] == "registered";
         }, 10s)) << host.history().dump();
         Json h = host.history();
         for (size_t i = 1; i < h.size(); ++i) EXPECT_NE(h[i]["kind"], "hacked");
         // The unreadable file is kept byte for byte beside the new one.
         EXPECT_EQ(readFile(host.dataDir() / "history.json.bad"), entries.dump());
         EXPECT_EQ(host.stop(), 0) << host.output();
       }},
      {"settings.json cut in half after the host wrote it",
       [] {
         Seeded s = seeded(4);
         HostProcess host(s.settings);  // remote access off
         START(host);
         std::string fresh = codeLogin(host, "fresh");
         ASSERT_FALSE(fresh.empty());
         EXPECT_TRUE(logsInWithToken(host, s.tokens[0], "seed-0"));
         ASSERT_EQ(host.stop(), 0) << host.output();
         auto file = host.home() / "config" / "Lumenhaven" / "settings.json";
         std::string text = readFile(file);
         // Half the file is left, as a write cut short would leave it.
         writeFile(file, text.substr(0, text.size() / 2));
         START(host);
         for (int i = 0; i < 4; ++i) EXPECT_TRUE(logsInWithToken(host, s.tokens[i], "seed-" + std::to_string(i)));
         EXPECT_TRUE(logsInWithToken(host, fresh, "fresh"));
         Json stored = settingsFile(host);
         EXPECT_EQ(stored["rendezvousURL"], "") << "remote access stays off";
         // Four seeded devices plus the fresh one, recovered from the backup named in the log line
         // below, while the cut text goes to settings.json.bad.
         EXPECT_EQ(stored["pairedDevices"].size(), 5u);
         EXPECT_EQ(readFile(file.parent_path() / "settings.json.bad"), text.substr(0, text.size() / 2));
         EXPECT_TRUE(host.waitLog("settings.json を読めないため、settings.json.bak の内容を使います"));
         EXPECT_EQ(host.stop(), 0) << host.output();
       }},
      {"a full config folder",
       [] {
         Seeded s = seeded(1);
         HostProcess host(s.settings);
         // A 64-unit tmpfs is mounted over the config folder and then filled, so every settings
         // write fails.
         SmallDisk disk(host.home() / "config" / "Lumenhaven", SmallDisk::Kind::tmpfs, 64);
         if (!disk.available()) GTEST_SKIP() << "needs root to mount a small file system";
         disk.fill();
         START(host);
         std::string error;
         // The pairing is refused outright rather than handing out a token that could not be
         // stored.
         EXPECT_EQ(codeLogin(host, "fresh", &error), "") << "no token that is later refused";
         EXPECT_NE(error.find("設定を保存できないため、端末を登録できません"), std::string::npos) << error;
         EXPECT_TRUE(logsInWithToken(host, s.tokens[0], "seed-0")) << "a paired device still gets in";
         EXPECT_TRUE(host.waitLog("settings.json を保存できません（ディスクがいっぱいです）"));
         EXPECT_EQ(host.stop(), 0) << host.output();
       }},
      {"a full data folder",
       [] {
         HostProcess host;
         // Only the data folder is full here; the config folder still has room.
         SmallDisk disk(host.dataDir(), SmallDisk::Kind::tmpfs, 64);
         if (!disk.available()) GTEST_SKIP() << "needs root to mount a small file system";
         disk.fill();
         START(host);
         const std::string first = host.fingerprint();
         ASSERT_FALSE(codeLogin(host, "fresh").empty());
         EXPECT_TRUE(host.waitLog("接続の履歴を保存できません（ディスクがいっぱいです）"));
         RESTART(host);
         EXPECT_FALSE(codeLogin(host, "again").empty());
         // A certificate that could not be saved may be replaced on restart; if the fingerprint
         // changed, the log has to say why.
         if (host.fingerprint() != first) {
           EXPECT_TRUE(host.waitLog("証明書を保存できません（ディスクがいっぱいです）")) << "a new certificate is never silent";
         }
         EXPECT_EQ(host.log().find("保存します"), std::string::npos) << host.log();
         EXPECT_EQ(host.stop(), 0) << host.output();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// The log is kept across runs: a start after a restart returns once this run listens, not on
// the line the run before wrote.
TEST(HostDataTest, ARestartWaitsForItsOwnListeningLine) {
  HostProcess host;
  START(host);
  RESTART(host);
  std::string log = host.log();
  int lines = 0;
  // The log is appended across runs, so two starts leave two listening lines; each search resumes
  // one byte past the last match.
  for (size_t at = log.find("で待ち受けています"); at != std::string::npos; at = log.find("で待ち受けています", at + 1)) ++lines;
  EXPECT_EQ(lines, 2) << log;
  EXPECT_FALSE(codeLogin(host, "fresh").empty());
  EXPECT_EQ(host.stop(), 0) << host.output();
}

// Writes a crash interrupted leave their temporary files; the next start removes them.
TEST(HostDataTest, AStartRemovesWhatInterruptedWritesLeft) {
  HostProcess host;
  auto config = host.home() / "config" / "Lumenhaven";
  std::filesystem::create_directories(host.dataDir());
  // The leftovers carry the file's name, a twelve-character hex part and .tmp; notes.tmp lacks
  // that part and must be left alone.
  const std::vector<std::filesystem::path> left = {host.dataDir() / "history.json.0a1b2c3d4e5f.tmp",
                                                   config / "settings.json.a1b2c3d4e5f6.tmp"};
  for (auto& f : left) writeFile(f, std::string(4096, 'x'));
  writeFile(host.dataDir() / "notes.tmp", "mine");
  START(host);
  EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(left[0]) && !std::filesystem::exists(left[1]); }, 10s));
  EXPECT_TRUE(std::filesystem::exists(host.dataDir() / "notes.tmp")) << "only our own pattern";
  EXPECT_EQ(host.stop(), 0) << host.output();
}

}  // namespace
