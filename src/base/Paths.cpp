#include "base/Paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "base/Crypto.h"
#include "base/Encoding.h"

namespace LH::Paths {
namespace fs = std::filesystem;
namespace {
fs::path xdg(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return fs::path(v) / "Lumenhaven";
  return home() / fallback / "Lumenhaven";
}
}  // namespace

fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

fs::path configDir() { return xdg("XDG_CONFIG_HOME", ".config"); }
fs::path dataDir() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path stateDir() { return xdg("XDG_STATE_HOME", ".local/state"); }

bool ensureDir(const fs::path& dir, unsigned mode) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    if (dir.has_parent_path() && dir.parent_path() != dir) fs::create_directories(dir.parent_path(), ec);
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return chmod(dir.c_str(), mode) == 0 || fs::is_directory(dir, ec);
}

bool writeAtomically(const fs::path& file, const void* data, size_t size, unsigned mode, const fs::path& previous) {
  fs::path tmp = file;
  tmp += "." + hex(Crypto::randomBytes(6)) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // Held until the rename: a start that clears interrupted writes leaves this one alone.
  flock(fd, LOCK_EX | LOCK_NB);
  fchmod(fd, mode);  // the umask may have taken bits away
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  int error = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  if (!error && fdatasync(fd) != 0) error = errno;
  if (!error && !previous.empty()) {
    // Linked under a new name first: the earlier predecessor stays until the new one is there.
    fs::path link = previous;
    link += "." + hex(Crypto::randomBytes(6)) + ".tmp";
    if (::link(file.c_str(), link.c_str()) == 0) {
      ::chmod(link.c_str(), mode);  // the file it was may have been opened up by hand
      if (::rename(link.c_str(), previous.c_str()) != 0) ::unlink(link.c_str());
    }
  }
  if (!error && ::rename(tmp.c_str(), file.c_str()) != 0) error = errno;
  if (error) ::unlink(tmp.c_str());
  if (::close(fd) != 0 && !error) error = errno;
  if (!error) return true;
  errno = error;
  return false;
}

size_t removeInterruptedWrites(const fs::path& dir) {
  static const std::regex pattern(R"(.+\.[0-9a-f]{12}\.tmp)");
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!std::regex_match(name, pattern)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A write under way holds its lock; a regular file of ours without one was left by a crash.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(it->path().c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

std::string writeFailure(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      return "ディスクがいっぱいです";
    case EROFS:
      return "書き込みできない場所です";
    case EACCES:
    case EPERM:
      return "書き込みが許可されていません";
    case ENOENT:
    case ENOTDIR:
      return "フォルダがありません";
    case EIO:
      return "ディスクの読み書きに失敗しました";
    default:
      return std::strerror(error);
  }
}

}  // namespace LH::Paths
