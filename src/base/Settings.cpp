#include "base/Settings.h"

#include <fstream>
#include <sstream>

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

Json Settings::load() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream buffer;
  buffer << in.rdbuf();
  Json root = Json::parse(buffer.str(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return Json::object();
  return root;
}

bool Settings::store(const Json& root) {
  Paths::ensureDir(file_.parent_path(), 0700);
  std::string text = root.dump(2, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  return Paths::writeAtomically(file_, text.data(), text.size(), 0600);
}

std::optional<Json> Settings::value(const std::string& key) const {
  std::lock_guard guard(lock());
  Json root = load();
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
  Json root = load();
  if (!change(root)) return true;
  return store(root);
}

}  // namespace LH
