#include "base/Settings.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/Log.h"
#include "base/Paths.h"

namespace LH {

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {}

Settings& Settings::shared() {
  static Settings settings(Paths::configDir() / "settings.json");
  // Follows XDG_CONFIG_HOME, so a test that points it elsewhere gets a store of its own.
  std::lock_guard guard(lock());
  auto file = Paths::configDir() / "settings.json";
  if (settings.file_ != file) settings.file_ = file;
  return settings;
}

std::recursive_mutex& Settings::lock() {
  static std::recursive_mutex m;
  return m;
}

Settings::Stamp Settings::stampNow() const {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return Stamp{};
  return Stamp{true,
               st.st_dev,
               st.st_ino,
               st.st_size,
               int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Called with lock() held. Parses the file only when it changed since the last parse or write.
const Json& Settings::load(bool* damaged) const {
  Stamp now = stampNow();
  if (!stamp_ || *stamp_ != now || cachedFile_ != file_) {
    cachedFile_ = file_;
    cached_ = Json::object();
    cachedDamaged_ = false;
    std::ifstream in(file_, std::ios::binary);
    std::string text;
    if (in) {
      std::stringstream buffer;
      buffer << in.rdbuf();
      text = buffer.str();
    }
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
      Json root = Json::parse(text, nullptr, false);
      if (root.is_discarded() || !root.is_object()) cachedDamaged_ = true;
      else cached_ = std::move(root);
    }
    // A file written again within the clock's granularity keeps its stamp: stat after reading,
    // so a change during the read is seen next time rather than hidden.
    stamp_ = stampNow() == now ? std::optional<Stamp>(now) : std::nullopt;
  }
  if (damaged) *damaged = cachedDamaged_;
  return cached_;
}

void Settings::moveAside() {
  // The next write replaces the file whole: keep what may still be rescued (the pairings).
  auto bad = file_;
  bad += ".bad";
  std::error_code ec;
  std::filesystem::rename(file_, bad, ec);
  if (ec) hostLog(file_.filename().string() + " を読めず、" + bad.filename().string() + " に移せませんでした（" + ec.message() + "）");
  else hostLog(file_.filename().string() + " を読めないため " + bad.filename().string() + " に移しました");
}

bool Settings::store(const Json& root) {
  Paths::ensureDir(file_.parent_path(), 0700);
  std::string text = root.dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  if (!Paths::writeAtomically(file_, text.data(), text.size(), 0600)) {
    stamp_.reset();
    return false;
  }
  cachedFile_ = file_;
  cached_ = root;
  cachedDamaged_ = false;
  stamp_ = stampNow();
  return true;
}

std::optional<Json> Settings::value(const std::string& key) const {
  std::lock_guard guard(lock());
  const Json& root = load();
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::nullopt;
  return *it;
}

std::optional<int64_t> Settings::integer(const std::string& key) const {
  auto v = value(key);
  if (v && v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
  }
  return std::nullopt;
}

std::optional<double> Settings::number(const std::string& key) const {
  auto v = value(key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<bool> Settings::boolean(const std::string& key) const {
  auto v = value(key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<std::string> Settings::string(const std::string& key) const {
  auto v = value(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<Json> Settings::array(const std::string& key) const {
  auto v = value(key);
  if (v && v->is_array()) return v;
  return std::nullopt;
}

std::optional<Json> Settings::object(const std::string& key) const {
  auto v = value(key);
  if (v && v->is_object()) return v;
  return std::nullopt;
}

bool Settings::set(const std::string& key, Json value) {
  return update([&](Json& root) {
    root[key] = std::move(value);
    return true;
  });
}

bool Settings::remove(const std::string& key) {
  return update([&](Json& root) { return root.erase(key) > 0; });
}

bool Settings::update(const std::function<bool(Json& root)>& change) {
  std::lock_guard guard(lock());
  bool damaged = false;
  Json root = load(&damaged);  // a copy: `change` may leave it half-changed and return false
  if (!change(root)) return true;
  if (damaged) moveAside();
  return store(root);
}

}  // namespace LH
