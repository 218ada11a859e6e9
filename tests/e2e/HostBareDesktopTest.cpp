// ctest-lock: xserver
// The real host started outside a desktop session, as from a terminal under a bare window
// manager: an X display, but no session bus address and no XDG_RUNTIME_DIR. It serves, keeps
// Qt's runtime-folder warning off the terminal, and leaves no session bus of its own behind
// (libdbus and GLib would autolaunch one through dbus-launch, which outlives the host).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/HostProcess.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// The dbus-launch and dbus-daemon processes started with this HOME.
std::vector<int> busProcessesOf(const std::filesystem::path& home) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command;
    std::getline(std::ifstream(entry.path() / "comm"), command);
    if (command != "dbus-launch" && command != "dbus-daemon") continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    for (std::string line; std::getline(environ, line, '\0');)
      if (line == "HOME=" + home.string()) found.push_back(std::stoi(name));
  }
  return found;
}

// Takes variables out of this process's environment (which the host inherits) for a scope.
class Unset {
 public:
  explicit Unset(std::vector<std::string> names) : names_(std::move(names)) {
    for (auto& n : names_) {
      const char* v = getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n.c_str());
    }
  }
  ~Unset() {
    for (size_t i = 0; i < names_.size(); ++i)
      if (saved_[i]) setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(HostBareDesktopTest, StartsNoSessionBusOfItsOwnAndKeepsTheTerminalQuiet) {
  if (env("DISPLAY").empty()) GTEST_SKIP() << "needs Xvfb (scripts/with-peers)";
  Unset bare({"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
  // The real X platform: its tray icon is what reaches for the session bus first.
  HostProcess host(Json::object(), {"QT_QPA_PLATFORM=xcb"});
  auto error = host.start();
  ASSERT_FALSE(error) << *error;
  std::string failure;
  auto session = helloSession(host, helloJson(HostProcess::code), "127.0.0.1", &failure);
  EXPECT_TRUE(session.ok()) << failure << session.ack.dump();
  session.client->close();
  EXPECT_EQ(host.stop(), 0) << host.output();

  auto left = busProcessesOf(host.home());
  EXPECT_TRUE(left.empty()) << left.size() << " bus processes outlived the host";
  for (int pid : left) kill(pid, SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(host.home() / ".dbus")) << "an autolaunched bus saved its address";
  EXPECT_EQ(host.output().find("XDG_RUNTIME_DIR"), std::string::npos) << host.output();
}

}  // namespace
