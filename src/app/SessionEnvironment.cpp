#include "app/SessionEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace LH {

namespace {

bool unset(const char* name) {
  const char* value = std::getenv(name);
  return !value || !*value;
}

// A folder owned by us that no one else may enter.
bool privateFolder(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) return false;
  if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

void prepareSessionEnvironment() {
  if (unset("DBUS_SESSION_BUS_ADDRESS")) {
    std::string address = "disabled:";
    if (!unset("XDG_RUNTIME_DIR")) {
      // The bus a systemd user session keeps there, which libdbus would also find by itself.
      std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
      struct stat info {};
      if (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == getuid())
        address = "unix:path=" + socket;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  if (unset("XDG_RUNTIME_DIR")) {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/runtime-" + std::to_string(getuid());
    mkdir(folder.c_str(), 0700);
    // Someone else's folder of that name is never used: Qt then falls back and says so.
    if (privateFolder(folder)) setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
}

}  // namespace LH
