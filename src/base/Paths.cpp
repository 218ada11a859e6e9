#include "base/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

bool writeAtomically(const fs::path& file, const void* data, size_t size, unsigned mode) {
  fs::path tmp = file;
  tmp += "." + hex(Crypto::randomBytes(6)) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  fchmod(fd, mode);  // the umask may have taken bits away
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  ok = ok && fdatasync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(tmp.c_str(), file.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace LH::Paths
