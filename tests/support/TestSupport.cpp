/*
 * Test helpers for temporary folders and HOME, polling, shell commands, child processes, small
 * file reads and writes, and UDP port choice. TempHome builds on TempDir and restores the
 * environment it changed. Process wraps childRunning and stopChild, which set the pid to -1 once
 * the child is reaped, so a later stop does nothing; stopChild polls through waitUntil.
 * freeUdpPort picks ports below the system's client range, keeps each one behind a lock file for
 * the life of the process, and falls back to a port the system chooses.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace LHTest {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = "/tmp/lhtXXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it writes into the string's own buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

TempHome::TempHome() {
  // HOME is the folder itself (empty subpath); the XDG variables point at subfolders that are not
  // created here.
  const std::pair<const char*, const char*> vars[] = {{"HOME", ""},
                                                      {"XDG_CONFIG_HOME", ".config"},
                                                      {"XDG_DATA_HOME", ".local/share"},
                                                      {"XDG_STATE_HOME", ".local/state"}};
  for (auto [name, sub] : vars) {
    const char* old = getenv(name);
    // A variable that was unset is stored as nullopt, so the destructor unsets it instead of
    // leaving it empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, (dir_.path() / sub).c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // pred is checked before the deadline, so even a zero timeout evaluates it once.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

std::optional<std::string> run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // Any nonzero status, whether a failing exit or a signal, discards the output that was read.
  if (status != 0) return std::nullopt;
  return out;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_ = fork();
  if (pid_ == 0) {
    // putenv keeps the pointer it is given, so each entry is copied to memory that outlives the
    // loop.
    for (const auto& kv : env) putenv(strdup(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; 127 matches the shell's status for a command that cannot
    // run.
    _exit(127);
  }
}

Process::~Process() { stop(); }

bool childRunning(int& pid) {
  if (pid <= 0) return false;
  int status;
  // With WNOHANG, only a reap of this pid marks the child as ended; any other result leaves pid as
  // it was.
  if (waitpid(pid, &status, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

int stopChild(int& pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // Polls every 10 ms for the child to exit after SIGTERM; `done` keeps the last waitpid result
  // for the check below.
  waitUntil([&] { return (done = waitpid(pid, &status, WNOHANG)) == pid; }, timeout, std::chrono::milliseconds(10));
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return -1;
  }
  pid = -1;
  // E.g. exit(3) gives 3, and dying by SIGTERM (15) gives 128 + 15 = 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

unsigned fileMode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The file-type bits are masked off, e.g. a folder's 040700 gives 0700.
  return st.st_mode & 0777;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

long statusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

namespace {

// A dual-stack UDP socket bound to `port` (0: one the system chooses), as the host binds, or -1.
int boundUdp(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0;
  // Turning IPV6_V6ONLY off makes the socket take IPv4 too, so the bind checks both families.
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

uint16_t ephemeralUdpPort() {
  int fd = boundUdp(0);
  sockaddr_in6 a{};
  socklen_t length = sizeof a;
  // When the socket or getsockname fails, port 0 is returned.
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) a.sin6_port = 0;
  if (fd >= 0) close(fd);
  return ntohs(a.sin6_port);
}

}  // namespace

// Not one the system hands out to client sockets: a host may bind its port seconds after the
// choice (after its keyring's time-out), and any test's client could meanwhile have been given
// it. Below the system's range (and below PrivateCoturn's 20000-30000), and held by a lock file
// of this process until it ends, so parallel tests never choose the same one.
uint16_t freeUdpPort() {
  // The mutex serializes threads of this process; the flock below keeps other test processes
  // apart.
  static std::mutex lock;
  std::lock_guard guard(lock);
  const fs::path dir = "/tmp/lumenhaven-test-ports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 01777);
  int lowest = 32768;
  // The file's first number is the lowest client port; 32768 is used when it cannot be read.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> lowest;
  // E.g. a range starting at 32768 gives top 20000 and picks in 10000-19999; a range starting at
  // or below 11000 skips the search.
  const int top = std::min(lowest, 20000);
  if (top > 11000) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(10000, top - 1);
    for (int attempt = 0; attempt < 500; ++attempt) {
      const auto port = uint16_t(pick(random));
      int held = ::open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (held < 0) continue;
      // A non-blocking lock fails at once if another process holds this port's file; the lock
      // lasts while `held` stays open.
      if (flock(held, LOCK_EX | LOCK_NB) == 0)
        if (int fd = boundUdp(port); fd >= 0) {
          close(fd);
          return port;  // `held` stays open
        }
      ::close(held);
    }
  }
  // Reached when the range is too small or 500 attempts found nothing.
  return ephemeralUdpPort();
}

}  // namespace LHTest
