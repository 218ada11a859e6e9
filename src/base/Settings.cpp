#include "base/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/Log.h"
#include "base/Paths.h"
#include "base/StorageHealth.h"
#include "base/Unicode.h"

namespace LH {
namespace {

int64_t wallNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The whole file, or nothing when it is missing or cannot be read. One read of the known size:
// the file is read again after each write while its time stamp cannot yet tell changes apart.
std::optional<std::string> readText(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  // A byte more than the size: the read that finds the end then needs no larger buffer (and no
  // copy of what was read so far).
  if (fstat(fd, &st) == 0 && st.st_size > 0) text.resize(size_t(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == text.size()) text.resize(got + 4096 + got / 2);  // grown since the stat
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

// True when the file holds exactly `text`: read in pieces and compared as it comes, so the check
// after each write (a same-size change within the time stamp's granularity) costs no copy of a
// large file and stops at the first difference.
bool holds(const std::filesystem::path& file, const std::string& text) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[64 * 1024];
  size_t at = 0;
  bool same = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      same = false;
      break;
    }
    if (n == 0) break;
    if (size_t(n) > text.size() - at || std::memcmp(buf, text.data() + at, size_t(n)) != 0) {
      same = false;
      break;
    }
    at += size_t(n);
  }
  ::close(fd);
  return same && at == text.size();
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// A JSON object, or nothing.
std::optional<Json> parseObject(const std::string& text) {
  Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  return root;
}

// Equal and of the same JSON type throughout: 2 and 2.0 are different settings. Signed and
// unsigned integers are one type here, as they are in the file.
bool same(const Json& a, const Json& b) {
  auto kind = [](const Json& j) {
    return j.type() == Json::value_t::number_unsigned ? Json::value_t::number_integer : j.type();
  };
  if (kind(a) != kind(b)) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other)
      if (it.key() != other.key() || !same(*it, *other)) return false;
    return true;
  }
  return a == b;
}

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

// Equal for values same() calls equal; different values differ but for a rare collision.
uint64_t fingerprint(const Json& j) {
  using T = Json::value_t;
  const T kind = j.type() == T::number_unsigned ? T::number_integer : j.type();
  uint64_t h = mix(0, uint64_t(kind));
  switch (j.type()) {
    case T::object:
      h = mix(h, j.size());
      for (auto it = j.begin(); it != j.end(); ++it)
        h = mix(mix(h, std::hash<std::string>{}(it.key())), fingerprint(*it));
      return h;
    case T::array:
      h = mix(h, j.size());
      for (const auto& element : j) h = mix(h, fingerprint(element));
      return h;
    case T::string:
      return mix(h, std::hash<std::string>{}(j.get_ref<const std::string&>()));
    case T::boolean:
      return mix(h, j.get<bool>());
    case T::number_integer:
      return mix(h, uint64_t(j.get<int64_t>()));
    case T::number_unsigned:
      return mix(h, j.get<uint64_t>());
    case T::number_float:
      return mix(h, std::hash<double>{}(j.get<double>()));
    default:
      return mix(h, std::hash<Json>{}(j));
  }
}

// Equal down to the JSON type and the bits of each float: what is written for one is written
// for the other.
bool identical(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
        if (x.key() != y.key() || !identical(*x, *y)) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!identical(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

std::string dumped(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// `text` dumped alone, as it stands `spaces` further in.
void appendIndented(std::string& out, const std::string& text, size_t spaces) {
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.append(text, from, nl + 1 - from);
    out.append(spaces, ' ');
    from = nl + 1;
  }
  out.append(text, from, std::string::npos);
}

// One entry of an object value as it follows the one before in the file (or the opening brace,
// its first two characters then left out).
void appendEntry(std::string& out, const std::string& key, const Json& value) {
  out += ",\n    ";
  out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ": ";
  appendIndented(out, dumped(value), 4);
}

}  // namespace

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {}

Settings& Settings::shared() {
  static Settings settings = [] {
    Settings s(Paths::configDir() / "settings.json");
    // Without the file nothing says the user switched remote access off: it stays off.
    s.setAfterDamage(Json{{"rendezvousURL", ""}}, "外出先からの接続は念のため切りました");
    return s;
  }();
  static std::filesystem::path cleaned;
  // Follows XDG_CONFIG_HOME, so a test that points it elsewhere gets a store of its own.
  std::lock_guard guard(lock());
  auto file = Paths::configDir() / "settings.json";
  if (settings.file_ != file) settings.file_ = file;
  if (cleaned != file) {
    cleaned = file;
    if (size_t n = Paths::removeInterruptedWrites(file.parent_path()))
      hostLog("書き込み途中で止まった一時ファイルを " + std::to_string(n) + " 個消しました（" + file.parent_path().filename().string() + "）");
  }
  return settings;
}

std::recursive_mutex& Settings::lock() {
  static std::recursive_mutex m;
  return m;
}

std::filesystem::path Settings::backupFile() const {
  auto bak = file_;
  bak += ".bak";
  return bak;
}

void Settings::setAfterDamage(Json values, std::string note) {
  std::lock_guard guard(lock());
  afterDamage_ = std::move(values);
  afterDamageNote_ = std::move(note);
  stamp_.reset();
}

uint64_t Settings::generation() const {
  std::lock_guard guard(lock());
  load();
  return generation_;
}

uint64_t Settings::heldGeneration() const {
  std::lock_guard guard(lock());
  return generation_;
}

std::optional<std::vector<std::string>> Settings::keysWritten(uint64_t generation) const {
  std::lock_guard guard(lock());
  for (const auto& w : written_)
    if (w.generation == generation) return w.keys;
  return std::nullopt;
}

const Settings::Prints& Settings::prints() const {
  if (!prints_) {
    Prints prints;
    for (auto it = cached_.begin(); it != cached_.end(); ++it) prints.emplace(it.key(), fingerprint(*it));
    prints_ = std::move(prints);
  }
  return *prints_;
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

bool Settings::racy(const Stamp& stamp) const {
  if (!stamp.exists) return false;
  // Whole seconds: ext2/ext3 or FAT (2 s). Finer stamps may still come from a clock that moves
  // only at each timer tick (10 ms at worst, and read up to a tick late) on kernels before
  // fine-grained time stamps.
  const bool wholeSeconds = stamp.mtimeNs % 1'000'000'000 == 0 && stamp.ctimeNs % 1'000'000'000 == 0;
  const int64_t granularity = wholeSeconds ? 2'000'000'000 : 20'000'000;
  return checkedAtNs_ < std::max(stamp.mtimeNs, stamp.ctimeNs) + granularity;
}

// Called with lock() held. Parses the file only when it changed since the last parse or write.
const Json& Settings::load(bool* damaged) const {
  Stamp now = stampNow();
  const bool sameStamp = stamp_ && *stamp_ == now && cachedFile_ == file_;
  if (!sameStamp || racy(now)) {
    const int64_t readAt = wallNs();
    // Within the stamp's granularity the same stamp may hide a change: compared with what is held.
    const bool unchanged = sameStamp && now.exists && holds(file_, cachedText_);
    std::string text = unchanged || !now.exists ? std::string() : readText(file_).value_or(std::string());
    // Stat again after reading, so a change during the read is seen next time rather than hidden.
    const bool steady = stampNow() == now;
    if (!unchanged && !(sameStamp && text == cachedText_)) {
      cachedFile_ = file_;
      cachedText_ = std::move(text);
      cachedDamaged_ = false;
      cached_ = Json::object();
      prints_.reset();
      forgetExact();
      const std::string& fileText = cachedText_;
      if (!blank(fileText)) {
        if (auto root = parseObject(fileText)) {
          cached_ = std::move(*root);
        } else if (auto mended = Unicode::isValid(fileText) ? std::nullopt : parseObject(Unicode::encode(Unicode::decode(fileText)))) {
          // Bad bytes in a text (a device name): the rest of the file is newer than the backup.
          cachedDamaged_ = true;
          cached_ = std::move(*mended);
          const auto name = file_.filename().string();
          hostLog(name + " の読めない文字を置き換えて読みました");
          StorageHealth::report("settings-restored", "設定ファイル（" + name + "）の読めない文字を「\uFFFD」に置き換えて読みました");
        } else {
          cachedDamaged_ = true;
          cached_ = recover();
        }
      }
      ++generation_;
    }
    stamp_ = steady ? std::optional<Stamp>(now) : std::nullopt;
    checkedAtNs_ = readAt;
  }
  if (damaged) *damaged = cachedDamaged_;
  return cached_;
}

// What a damaged file is read as: its predecessor when that one reads, else nothing; the user is told.
Json Settings::recover() const {
  const auto name = file_.filename().string(), bakName = backupFile().filename().string();
  std::optional<Json> root;
  if (auto text = readText(backupFile())) root = parseObject(*text);
  const bool restored = root.has_value();
  if (!root) root = Json::object();
  bool putBack = false;
  for (const auto& [key, value] : afterDamage_.items()) {
    auto it = root->find(key);
    if (it != root->end() && *it == value) continue;
    (*root)[key] = value;
    putBack = true;
  }
  std::string notice = restored ? "設定ファイル（" + name + "）が壊れていたため、前回保存した控え（" + bakName + "）から戻しました"
                                : "設定ファイル（" + name + "）が壊れていて控えも読めないため、設定を初めの状態に戻しました";
  if (putBack && !afterDamageNote_.empty()) notice += "。" + afterDamageNote_;
  hostLog(restored ? name + " を読めないため、" + bakName + " の内容を使います"
                   : name + " を読めず、" + bakName + " も読めないため、初めの設定を使います");
  StorageHealth::report("settings-restored", notice);
  return *root;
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

bool Settings::store(Json root) {
  if (!write(root)) return false;
  cached_ = std::move(root);
  prints_.reset();
  return true;
}

void Settings::forgetExact() const {
  for (auto& [key, block] : blocks_) block.exact = false;
}

void Settings::rebuild(Block& block, const Json& value) const {
  Block made;
  made.text.reserve(block.text.size() + 256);
  made.keys.reserve(value.size());
  made.values.reserve(value.size());
  made.starts.reserve(value.size());
  // Walked beside the entries last written, both in key order: each taken as it was or made again.
  size_t j = 0;
  const size_t n = block.keys.size();
  for (auto entry = value.begin(); entry != value.end(); ++entry) {
    const std::string& key = entry.key();
    while (j < n && block.keys[j] < key) ++j;
    made.starts.push_back(made.text.size());
    if (j < n && block.keys[j] == key && identical(block.values[j], *entry)) {
      const size_t end = j + 1 < n ? block.starts[j + 1] : block.text.size();
      made.text.append(block.text, block.starts[j], end - block.starts[j]);
      made.keys.push_back(std::move(block.keys[j]));
      made.values.push_back(std::move(block.values[j]));
      ++j;
    } else {
      appendEntry(made.text, key, *entry);
      made.keys.push_back(key);
      made.values.push_back(*entry);
    }
  }
  block = std::move(made);
}

bool Settings::splice(Block& block, const Json& value, const std::vector<std::string>& names) const {
  std::string made;
  for (const auto& name : names) {
    const size_t i = size_t(std::lower_bound(block.keys.begin(), block.keys.end(), name) - block.keys.begin());
    const bool held = i < block.keys.size() && block.keys[i] == name;
    const auto entry = value.find(name);
    const bool stays = entry != value.end();
    if (!held && !stays) continue;
    const size_t from = i < block.starts.size() ? block.starts[i] : block.text.size();
    const size_t to = !held ? from : i + 1 < block.starts.size() ? block.starts[i + 1] : block.text.size();
    made.clear();
    if (stays) appendEntry(made, name, *entry);
    block.text.replace(from, to - from, made);
    size_t next = i + 1;
    if (held && stays) {
      block.values[i] = *entry;
    } else if (stays) {
      block.keys.insert(block.keys.begin() + ptrdiff_t(i), name);
      block.values.insert(block.values.begin() + ptrdiff_t(i), *entry);
      block.starts.insert(block.starts.begin() + ptrdiff_t(i), from);
    } else {
      block.keys.erase(block.keys.begin() + ptrdiff_t(i));
      block.values.erase(block.values.begin() + ptrdiff_t(i));
      block.starts.erase(block.starts.begin() + ptrdiff_t(i));
      next = i;
    }
    const size_t shift = made.size() - (to - from);  // modulo: a shorter entry moves the rest back
    for (size_t k = next; k < block.starts.size(); ++k) block.starts[k] += shift;
  }
  return block.keys.size() == value.size();
}

void Settings::text(const Json& root, std::string& out, const std::vector<std::string>* changed,
                    const Entries* entries) const {
  if (!root.is_object() || root.empty()) {
    blocks_.clear();
    out += dumped(root);
    return;
  }
  out += "{\n";
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (it != root.begin()) out += ",\n";
    out += "  ";
    out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ": ";
    if (!it->is_object() || it->empty()) {
      appendIndented(out, dumped(*it), 2);
      continue;
    }
    Block& block = blocks_[it.key()];
    const std::vector<std::string>* names = nullptr;
    if (entries)
      if (auto named = entries->find(it.key()); named != entries->end()) names = &named->second;
    bool done = false;
    if (block.exact && names) done = splice(block, *it, *names);
    else if (block.exact && changed && std::find(changed->begin(), changed->end(), it.key()) == changed->end())
      done = block.keys.size() == it->size();
    if (!done) rebuild(block, *it);
    block.exact = true;
    out += "{\n";
    out.append(block.text, 2, std::string::npos);
    out += "\n  }";
  }
  out += "\n}";
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    auto value = root.find(it->first);
    if (value == root.end() || !value->is_object() || value->empty()) it = blocks_.erase(it);
    else ++it;
  }
}

bool Settings::write(const Json& root, std::optional<std::vector<std::string>> keys, const Entries* entries) {
  Paths::ensureDir(file_.parent_path(), 0700);
  std::string text = std::move(spare_);
  text.clear();
  try {
    this->text(root, text, keys ? &*keys : nullptr, entries);
  } catch (...) {
    blocks_.clear();  // may be half made
    stamp_.reset();
    throw;
  }
  text += '\n';
  const int64_t writtenAt = wallNs();
  if (!Paths::writeAtomically(file_, text.data(), text.size(), 0600, backupFile())) {
    std::string failure = Paths::writeFailure(errno);
    stamp_.reset();
    forgetExact();  // they describe what is not on disk
    // Said once per reason: a full disk would otherwise fill the log with each toggle.
    if (failure != failure_) {
      failure_ = failure;
      hostLog(file_.filename().string() + " を保存できません（" + failure + "）");
    }
    StorageHealth::report("settings", "設定を保存できません（" + failure + "）");
    spare_ = std::move(text);
    return false;
  }
  if (!failure_.empty()) {
    failure_.clear();
    hostLog(file_.filename().string() + " をまた保存できるようになりました");
  }
  StorageHealth::clear("settings");
  cachedFile_ = file_;
  spare_ = std::move(cachedText_);
  cachedText_ = std::move(text);
  cachedDamaged_ = false;
  ++generation_;
  if (keys) {
    written_.push_back({generation_, std::move(*keys)});
    if (written_.size() > 32) written_.pop_front();
  }
  stamp_ = stampNow();
  checkedAtNs_ = writtenAt;
  return true;
}

std::optional<Json> Settings::value(const std::string& key) const {
  std::lock_guard guard(lock());
  const Json& root = load();
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::nullopt;
  return *it;
}

void Settings::read(const std::function<void(const Json& root)>& reader) const {
  std::lock_guard guard(lock());
  reader(load());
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
  std::lock_guard guard(lock());
  bool damaged = false;
  const Json& root = load(&damaged);
  if (auto it = root.find(key); !damaged && it != root.end() && same(*it, value)) return true;
  if (damaged) {
    return update([&](Json& root) {
      root[key] = std::move(value);
      return true;
    });
  }
  // In place: a copy of a large store (the pairings) costs more than the write. A failed write
  // forgets the stamp, and the next read takes the file again.
  Json& slot = cached_[key];
  slot = std::move(value);
  if (prints_) (*prints_)[key] = fingerprint(slot);
  return write(cached_, std::vector<std::string>{key});
}

bool Settings::remove(const std::string& key) {
  std::lock_guard guard(lock());
  bool damaged = false;
  load(&damaged);
  if (damaged) return update([&](Json& root) { return root.erase(key) > 0; });
  if (cached_.erase(key) == 0) return true;
  if (prints_) prints_->erase(key);
  return write(cached_, std::vector<std::string>{key});
}

bool Settings::edit(const std::function<bool(Json& root)>& change, const std::vector<std::string>& keys) {
  return editIn([&](Json& root, Entries&) { return change(root); },
                keys.empty() ? std::nullopt : std::optional(keys), false);
}

bool Settings::editEntries(const std::function<bool(Json& root, Entries& entries)>& change) {
  return editIn(change, std::nullopt, true);
}

bool Settings::editIn(const std::function<bool(Json& root, Entries& entries)>& change,
                      std::optional<std::vector<std::string>> keys, bool named) {
  std::lock_guard guard(lock());
  bool damaged = false;
  load(&damaged);
  Entries entries;
  // A damaged file is moved aside and replaced: the careful path, rare.
  if (damaged) return update([&](Json& root) { return change(root, entries); });
  bool changed = false;
  try {
    changed = change(cached_, entries);
  } catch (...) {
    stamp_.reset();  // half changed: read the file again
    throw;
  }
  if (!changed) return true;
  prints_.reset();
  if (named) {
    keys.emplace();
    for (const auto& [key, names] : entries) keys->push_back(key);
  }
  if (write(cached_, std::move(keys), named ? &entries : nullptr)) return true;
  // write() forgot the stamp: the next read parses the file again, dropping the change.
  return false;
}

bool Settings::update(const std::function<bool(Json& root)>& change) {
  std::lock_guard guard(lock());
  bool damaged = false;
  load(&damaged);
  if (damaged) {
    // A damaged file is replaced even by what it reads as: the restored values are then on disk.
    Json root = cached_;
    if (!change(root)) return true;
    moveAside();
    return store(std::move(root));
  }
  // Changed in place and told apart by the prints of the top-level values: a copy of thousands
  // of pairings would cost more than the rest of the change. What must be undone is parsed again
  // from the text held, which is exactly the object as it was.
  const Prints before = prints();
  bool wanted = false;
  try {
    wanted = change(cached_);
  } catch (...) {
    stamp_.reset();
    prints_.reset();
    throw;
  }
  Prints after;
  for (auto it = cached_.begin(); it != cached_.end(); ++it) after.emplace(it.key(), fingerprint(*it));
  std::vector<std::string> keys;
  for (const auto& [key, print] : after)
    if (auto it = before.find(key); it == before.end() || it->second != print) keys.push_back(key);
  for (const auto& [key, print] : before)
    if (!after.count(key)) keys.push_back(key);
  if (!wanted) {
    if (keys.empty()) return true;
    // Taken back to the text the object was read from or written as; the file if that fails.
    if (auto held = blank(cachedText_) ? std::optional(Json::object()) : parseObject(cachedText_)) {
      cached_ = std::move(*held);
      prints_ = before;
      forgetExact();
    } else {
      stamp_.reset();
      prints_.reset();
    }
    return true;
  }
  std::optional<std::vector<std::string>> told = keys;
  if (keys.empty()) {
    // Equal prints do not prove equal values: compared with the text the object was read from.
    std::optional<Json> held = blank(cachedText_) ? std::optional(Json::object()) : parseObject(cachedText_);
    if (held && same(*held, cached_)) return true;
    told.reset();
  }
  prints_ = std::move(after);
  // Equal prints are no proof that a value is unchanged: every value's text is compared.
  forgetExact();
  return write(cached_, std::move(told));
}

}  // namespace LH
