#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace LHTest {

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points HOME and the XDG folders at a temporary folder for the life of the object.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Polls until pred() holds or the deadline passes; returns the last result.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5),
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Runs a command through /bin/sh and returns its standard output, or nothing when it fails.
std::optional<std::string> run(const std::string& command);

// For a child started with fork(): whether it still runs (pid becomes -1 once reaped), and
// SIGTERM, then SIGKILL after the timeout; the exit status, 128 + signal, or -1 when killed.
bool childRunning(int& pid);
int stopChild(int& pid, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// A child process started with execvp, stopped (SIGTERM, then SIGKILL) with the object.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int pid() const { return pid_; }
  bool running() { return childRunning(pid_); }
  int stop() { return stopChild(pid_); }

 private:
  int pid_ = -1;
};

std::string readFile(const std::filesystem::path& file);
// The permission bits of a file or folder (0 when it does not exist).
unsigned fileMode(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& file, const std::string& content);

// A UDP port nobody holds on the dual-stack wildcard, as the host binds it, and that no other
// test or client socket is given while this process lives.
uint16_t freeUdpPort();

// A "VmRSS:"-style line of /proc/PID/status, in KiB (0 when absent).
long statusKiB(int pid, const std::string& field);

// Environment of the shared test peers started by scripts/with-peers; empty when absent.
std::string env(const char* name);

}  // namespace LHTest
