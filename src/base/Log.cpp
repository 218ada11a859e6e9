#include "base/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/Clock.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/StorageHealth.h"
#include "base/Unicode.h"

namespace LH {
namespace {

// Never destroyed: the log thread may still append while static destructors run at exit.
struct LogState {
  std::mutex fileLock;
  std::filesystem::path file;  // empty: not yet worked out
  std::filesystem::path folderMade;
  std::filesystem::path fileChecked;
  // Lines that could not be written since the last one that was, and why.
  size_t lost = 0;
  int lostError = 0;
  bool cut = false;  // a line was written in part
};
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

std::filesystem::path currentFile() {
  std::lock_guard lock(state().fileLock);
  if (state().file.empty()) state().file = Paths::stateDir() / "host.log";
  return state().file;
}

// 0, or the errno of the write that failed; `written` counts the bytes that went out.
int writeAll(int fd, const std::string& line, size_t* written = nullptr) {
  if (written) *written = 0;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    left -= size_t(n);
    if (written) *written += size_t(n);
  }
  return 0;
}

// The log cannot report on itself: what it lost goes to standard error and to the window.
void lose(int error) {
  auto& s = state();
  if (s.lost++ == 0) {
    s.lostError = error;
    std::string text = "ログを書き込めません（" + Paths::writeFailure(error) + "）";
    std::string line = text + "\n";
    (void)writeAll(STDERR_FILENO, line);
    StorageHealth::report("log", text);
  }
}

void appendToLogFile(const std::string& line) {
  // The folder is made once per location; one removed while running is not made again.
  std::filesystem::path& folderMade = state().folderMade;
  std::filesystem::path file = currentFile();
  std::filesystem::path& fileChecked = state().fileChecked;
  std::string cleared;
  if (folderMade != file.parent_path()) {
    Paths::ensureDir(file.parent_path(), 0700);
    folderMade = file.parent_path();
    if (size_t n = Paths::removeInterruptedWrites(folderMade))
      cleared = "書き込み途中で止まった一時ファイルを " + std::to_string(n) + " 個消しました（" + folderMade.filename().string() + "）";
  }
  // Append-only and never truncated: an earlier run's lines stay whatever happens here.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return lose(errno);
  if (fileChecked != file) {
    // A file left by an older build may be readable by others: it holds device names.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) fchmod(fd, 0600);
    fileChecked = file;
  }
  auto& s = state();
  std::string text = s.cut ? "\n" : "";
  if (s.lost > 0)
    text = line.substr(0, 21) + "ログを " + std::to_string(s.lost) + " 行書き込めませんでした（" +
           Paths::writeFailure(s.lostError) + "）\n";
  if (!cleared.empty()) text += line.substr(0, 21) + cleared + "\n";
  text += line;
  size_t written = 0;
  int error = writeAll(fd, text, &written);
  ::close(fd);
  if (error) {
    if (written > 0) s.cut = true;
    return lose(error);
  }
  s.cut = false;
  if (s.lost > 0) {
    s.lost = 0;
    StorageHealth::clear("log");
  }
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
  auto hexByte = [&](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", c);
    out += buf;
  };
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7F) hexByte(c);
      else out += char(c);
      ++i;
      continue;
    }
    // Well-formed UTF-8 passes unchanged, except the C1 controls and the Unicode line and paragraph
    // separators, which some readers take for line breaks; stray bytes keep the file valid UTF-8.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::string_view one = text.substr(i, len);
    std::u32string decoded = one.size() == len ? Unicode::decode(one) : std::u32string();
    if (decoded.size() != 1 || (decoded[0] == U'\uFFFD' && one != "\xEF\xBF\xBD")) {
      hexByte(c);
      ++i;
      continue;
    }
    char32_t cp = decoded[0];
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(cp));
      out += buf;
    } else {
      out += one;
    }
    i += len;
  }
  return out;
}

void hostLog(std::string_view message) {
  std::string line = logTimestamp(Clock::system().now());
  line += ' ';
  line += message;
  line += '\n';
  if (std::getenv("LH_DEBUG")) (void)writeAll(STDERR_FILENO, line);
  Log::queue().post([line = std::move(line)] { appendToLogFile(line); });
}

namespace Log {

std::filesystem::path file() { return currentFile(); }

void setFile(std::filesystem::path file) {
  std::lock_guard lock(state().fileLock);
  state().file = std::move(file);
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
