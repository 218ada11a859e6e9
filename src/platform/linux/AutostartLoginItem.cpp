/*
 * Manages the XDG autostart entry that starts this program at login. The path is worked out from
 * the environment at each call. registerItem writes a complete entry whose Exec line comes from
 * execValue. status reads the file back and compares its still-escaped Exec value with that same
 * execValue text. So an entry for another path, a hidden entry, or one without a [Desktop Entry]
 * group counts as not registered. unregisterItem only removes the file.
 */
#include "platform/linux/AutostartLoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/Paths.h"

namespace LH {

namespace fs = std::filesystem;

namespace {

fs::path thisProgram() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // An empty path when /proc/self/exe cannot be read.
  return ec ? fs::path() : self;
}

// A desktop-entry value: backslash, line breaks and tabs escaped.
std::string escapeValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  // The trailing side also drops \r, so files with CRLF line ends still parse: "  Exec=a\r" gives
  // "Exec=a".
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The keys of the [Desktop Entry] group, values as written (still escaped).
std::optional<std::pair<std::string, bool>> readEntry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line, exec;
  // Yields the last Exec value and whether Hidden is exactly "true". Keys outside the group are
  // skipped, and the result is nullopt when the file can't be opened or has no [Desktop Entry]
  // header.
  bool inGroup = false, found = false, hidden = false;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // Any other header closes the group, and a repeated [Desktop Entry] header opens it again.
      inGroup = t == "[Desktop Entry]";
      found = found || inGroup;
      continue;
    }
    if (!inGroup) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq)), value = trim(t.substr(eq + 1));
    if (key == "Exec") exec = value;
    if (key == "Hidden") hidden = value == "true";
  }
  if (!found) return std::nullopt;
  return std::make_pair(exec, hidden);
}

std::string systemError(int error) { return std::strerror(error); }

}  // namespace

AutostartLoginItem::AutostartLoginItem(fs::path program) : program_(program.empty() ? thisProgram() : std::move(program)) {}

fs::path AutostartLoginItem::file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
  fs::path base = config && *config && fs::path(config).is_absolute() ? fs::path(config) : Paths::home() / ".config";
  return base / "autostart" / "lumenhaven-host.desktop";
}

std::string AutostartLoginItem::execValue(const std::string& program) {
  // Quoted whole; inside the quotes ", `, $ and \ take a backslash; % is doubled as a field code.
  std::string quoted = "\"";
  for (char c : program) {
    // Example: /opt/my$app becomes "/opt/my\$app", and escapeValue then doubles that backslash.
    // 100% becomes "100%%".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escapeValue(quoted);
}

std::string AutostartLoginItem::entry() const {
  return "[Desktop Entry]\nType=Application\nName=Lumenhaven Host\nExec=" + execValue(program_.string()) + "\n";
}

LoginItem::Status AutostartLoginItem::status() const {
  std::error_code ec;
  if (!fs::is_regular_file(file(), ec)) return Status::notRegistered;
  auto entry = readEntry(file());
  // The comparison is made on escaped text, so it matches exactly what entry() writes for the same
  // program path.
  if (!entry || entry->second || entry->first != execValue(program_.string())) return Status::notRegistered;
  return Status::enabled;
}

std::optional<std::string> AutostartLoginItem::registerItem() {
  fs::path target = file();
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return ec.message();
  // Catches a parent path that exists but is not a directory.
  if (!fs::is_directory(target.parent_path(), ec)) return systemError(ENOTDIR);
  // Written under a temporary name and renamed, so the session never reads half an entry.
  std::string temp = target.string() + ".XXXXXX";
  // mkstemp fills in the XXXXXX and creates the file with mode 0600 beside the target, so the
  // later rename stays within one directory.
  int fd = mkstemp(temp.data());
  if (fd < 0) return systemError(errno);
  std::string data = entry();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried. A zero-byte write or any other error closes and deletes the
    // temporary file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      close(fd);
      unlink(temp.c_str());
      return systemError(error);
    }
    done += size_t(n);
  }
  // Widens mkstemp's 0600 to the usual mode for a desktop entry.
  fchmod(fd, 0644);
  // rename replaces any existing entry in one step.
  if (close(fd) != 0 || rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    unlink(temp.c_str());
    return systemError(error);
  }
  return std::nullopt;
}

std::optional<std::string> AutostartLoginItem::unregisterItem() {
  std::error_code ec;
  // Removing a file that does not exist reports no error, so unregistering twice succeeds.
  fs::remove(file(), ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::shared_ptr<LoginItem> makeLoginItem() { return std::make_shared<AutostartLoginItem>(); }

}  // namespace LH
