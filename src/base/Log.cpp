#include "base/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/Clock.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"

namespace LH {
namespace {

std::mutex gFileLock;
std::filesystem::path gFile;  // empty: not yet worked out

std::filesystem::path currentFile() {
  std::lock_guard lock(gFileLock);
  if (gFile.empty()) gFile = Paths::stateDir() / "host.log";
  return gFile;
}

void writeAll(int fd, const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= size_t(n);
  }
}

void appendToLogFile(const std::string& line) {
  // The folder is made once per location; one removed while running is not made again.
  static std::filesystem::path folderMade;
  std::filesystem::path file = currentFile();
  if (folderMade != file.parent_path()) {
    Paths::ensureDir(file.parent_path(), 0700);
    folderMade = file.parent_path();
  }
  // Append-only and never truncated: an earlier run's lines stay whatever happens here.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

}  // namespace

std::string logTimestamp(double unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else out += char(c);
  }
  return out;
}

void hostLog(std::string_view message) {
  std::string line = logTimestamp(Clock::system().now());
  line += ' ';
  line += message;
  line += '\n';
  if (std::getenv("LH_DEBUG")) writeAll(STDERR_FILENO, line);
  Log::queue().post([line = std::move(line)] { appendToLogFile(line); });
}

namespace Log {

std::filesystem::path file() { return currentFile(); }

void setFile(std::filesystem::path file) {
  std::lock_guard lock(gFileLock);
  gFile = std::move(file);
}

SerialQueue& queue() {
  // Never destroyed: lines may still be logged while static destructors run.
  static SerialQueue* q = new SerialQueue("log");
  return *q;
}

void flush() {
  queue().sync([] {});
}

}  // namespace Log
}  // namespace LH
