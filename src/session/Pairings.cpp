#include "session/Pairings.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/SerialQueue.h"
#include "base/Settings.h"
#include "base/Unicode.h"
#include "platform/SecretStore.h"
#include "records/Records.h"
#include "wire/Messages.h"

namespace LH::Pairings {
namespace {

using Names = std::map<std::string, std::string>;
using Info = std::map<std::string, std::map<std::string, std::string>>;

std::mutex gHookLock;
std::function<void(const std::vector<std::string>&)> gOnRevoked;

// Said once per entry and process: the device list is read every second.
void sayUnreadable(const char* map, const std::string& key) {
  static std::mutex lock;
  static std::set<std::string> said;
  std::lock_guard g(lock);
  if (!said.insert(std::string(map) + "/" + key).second) return;
  hostLog(std::string("登録した端末の記録のうち 1 件を読めないため飛ばします（") + map + " の " +
          escaped(key.substr(0, 16)) + "）");
}

// The entries that are texts; any other entry is skipped and stays in the file as it is.
Names readNames(const Json& root) {
  Names out;
  auto it = root.find("pairedDevices");
  if (it == root.end() || !it->is_object()) return {};
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
    else sayUnreadable("pairedDevices", k);
  }
  return out;
}

Info readInfo(const Json& root) {
  Info out;
  auto it = root.find("pairedDeviceInfo");
  if (it == root.end() || !it->is_object()) return {};
  for (const auto& [k, v] : it->items()) {
    if (!v.is_object()) {
      sayUnreadable("pairedDeviceInfo", k);
      continue;
    }
    auto& entry = out[k];
    for (const auto& [field, text] : v.items())
      if (text.is_string()) entry[field] = text.get<std::string>();
  }
  return out;
}

// The stored map to change in place, so entries this version cannot read are written back
// untouched; a value that is no map at all holds no pairing and is replaced.
Json& stored(Json& root, const char* key) {
  Json& map = root[key];
  if (!map.is_object()) map = Json::object();
  return map;
}

// An empty device id counts as no id: it must never match, and so remove, other devices.
std::optional<std::string> meaningful(const std::optional<std::string>& deviceId) {
  if (deviceId && !deviceId->empty()) return deviceId;
  return std::nullopt;
}

const Json* infoOf(const Json& root);
struct DeviceCache;
DeviceCache& deviceCache();
std::optional<std::vector<std::string>> changedIds(const Settings& settings, DeviceCache& cache, uint64_t from,
                                                   uint64_t to);

// The hashes stored under each device id, as of a store generation, kept up to date by the
// hashes each edit here changed: a code login replaces the earlier pairings of its device id,
// and a scan of thousands of entries would cost more than the rest of the change. Under lock().
struct IdIndex {
  std::optional<uint64_t> generation;
  std::unordered_map<std::string, std::string> idOf;                  // hash → device id
  std::unordered_map<std::string, std::vector<std::string>> hashesOf;  // device id → hashes

  void drop(const std::string& hash) {
    auto known = idOf.find(hash);
    if (known == idOf.end()) return;
    auto& hashes = hashesOf[known->second];
    hashes.erase(std::remove(hashes.begin(), hashes.end(), hash), hashes.end());
    if (hashes.empty()) hashesOf.erase(known->second);
    idOf.erase(known);
  }
  // As `info` (the stored "pairedDeviceInfo", if any) holds it now.
  void take(const std::string& hash, const Json* info) {
    drop(hash);
    if (!info) return;
    auto entry = info->find(hash);
    if (entry == info->end() || !entry->is_object()) return;
    auto id = entry->find("id");
    if (id == entry->end() || !id->is_string()) return;
    idOf.emplace(hash, id->get<std::string>());
    hashesOf[id->get<std::string>()].push_back(hash);
  }
};

IdIndex& idIndex() {
  static IdIndex* index = new IdIndex;  // never destroyed: a touch may still run at exit
  return *index;
}

// The index for `root`, the store of generation `now`.
IdIndex& indexFor(const Json& root, uint64_t now);

// True when one was removed; the removed hashes join `removedHashes`.
bool removeOthersWithId(Json& root, const std::string& deviceId, const std::string& keep,
                        std::vector<std::string>& removedHashes) {
  const IdIndex& index = indexFor(root, Settings::shared().heldGeneration());
  Json& names = stored(root, "pairedDevices");
  Json& info = stored(root, "pairedDeviceInfo");
  auto found = index.hashesOf.find(deviceId);
  if (found == index.hashesOf.end()) return false;
  std::vector<std::string> hashes = found->second;  // the index moves once the edit is written
  std::sort(hashes.begin(), hashes.end());
  bool removed = false;
  for (const auto& hash : hashes) {
    auto it = info.find(hash);
    const Json* id = it != info.end() && it->is_object() && it->contains("id") ? &(*it)["id"] : nullptr;
    if (hash == keep || !id || !id->is_string() || id->get_ref<const std::string&>() != deviceId) continue;
    names.erase(hash);
    info.erase(it);
    removedHashes.push_back(hash);
    removed = true;
  }
  return removed;
}

void announceRevoked(const std::vector<std::string>& hashes) {
  std::function<void(const std::vector<std::string>&)> hook;
  {
    std::lock_guard g(gHookLock);
    hook = gOnRevoked;
  }
  if (hook && !hashes.empty()) hook(hashes);
}

// The device list as last made, and when: made again only when the store changed, for the window
// asks every second and a short id takes a grapheme pass over the device id. After this module's
// own edits (and writes of other keys) only the entries of the ids they changed are read again: a
// login changes one device of thousands.
struct DeviceCache {
  std::mutex lock;
  std::optional<uint64_t> storeGeneration;  // the settings' generation the list was made from
  uint64_t generation = 0;                  // bumped whenever the list made differs
  std::vector<Device> list;
  std::unordered_map<std::string, std::optional<std::string>> shortIds;  // by stored device id
  // The store generations the last edits here made, with the hashes each may have changed.
  struct Edit {
    uint64_t storeGeneration;
    std::vector<std::string> ids;
  };
  std::deque<Edit> edits;
  // The last steps of `generation`, each with the hashes it changed, or nothing for a list made whole.
  struct Step {
    uint64_t generation;
    std::optional<std::vector<std::string>> ids;
  };
  std::deque<Step> steps;
};

constexpr size_t kept = 64;  // edits and steps remembered: more between two reads makes the list whole

DeviceCache& deviceCache() {
  static DeviceCache* cache = new DeviceCache;  // never destroyed: read by threads at exit
  return *cache;
}

const std::vector<std::string>& pairingKeys() {
  static const std::vector<std::string> keys = {"pairedDevices", "pairedDeviceInfo"};
  return keys;
}

// Settings::edit on the pairings, remembering which hashes `change` named (it adds those it may
// change) for the store generation its write made.
bool editPairings(const std::function<bool(Json& root, std::vector<std::string>& ids)>& change) {
  std::lock_guard guard(lock());
  auto& settings = Settings::shared();
  std::optional<uint64_t> from;
  std::vector<std::string> ids;
  bool saved = settings.editEntries([&](Json& root, Settings::Entries& entries) {
    from = settings.heldGeneration();
    ids.clear();
    const bool changed = change(root, ids);
    // Only the entries of these hashes are written anew: the others' text is kept.
    for (const auto& key : pairingKeys()) entries[key] = ids;
    return changed;
  });
  if (saved && from && settings.heldGeneration() == *from + 1) {
    auto& cache = deviceCache();
    std::lock_guard g(cache.lock);
    cache.edits.push_back({*from + 1, std::move(ids)});
    if (cache.edits.size() > kept) cache.edits.pop_front();
  }
  return saved;
}

bool longEnough(const std::string& text) { return Unicode::graphemeCount(text) > 15; }

// The protected form of "hostSecret" in the user defaults: a marker, the text itself in the secret store.
const Json keptInSecretStore = Json{{"keptIn", "secretStore"}};

// Serialises the reading and making of "hostSecret". Never the settings lock: the secret store
// may take seconds to answer, and the main thread reads the settings meanwhile.
std::mutex gHostSecretLock;

// Said once per kind of failure, however often the caller retries.
void sayUnreadable(SecretStore::Status status) {
  static std::atomic<int> said{-1};
  if (said.exchange(int(status)) != int(status))
    hostLog("接続仲介の資格情報を保管サービスから読めません（" + SecretStore::reason(status) + "）");
}

std::string storedHostSecret(const std::string& key, SecretStore& secrets) {
  std::lock_guard guard(gHostSecretLock);
  auto& settings = Settings::shared();
  auto stored = settings.value(key);
  // The plain form (a fallback, or an earlier version) is the secret: the store is not asked, so
  // a keyring that needs a password is never asked again at each start.
  if (stored && stored->is_string() && longEnough(stored->get<std::string>())) return stored->get<std::string>();
  if (stored && *stored == keptInSecretStore) {
    auto lookup = secrets.load(key);
    std::string text(lookup.value.begin(), lookup.value.end());
    if (lookup.status == SecretStore::Status::ok && longEnough(text)) return text;
    if (lookup.status != SecretStore::Status::ok && lookup.status != SecretStore::Status::missing) {
      // A new secret would lock the host out of its rendezvous registration for good.
      sayUnreadable(lookup.status);
      return {};
    }
  }
  std::string fresh = randomToken(24);
  auto status = secrets.store(key, Bytes(fresh.begin(), fresh.end()));
  if (status == SecretStore::Status::ok) {
    settings.set(key, keptInSecretStore);
  } else {
    settings.set(key, fresh);
    hostLog("接続仲介の資格情報は本人だけが読める設定ファイルに保存しました（" + SecretStore::reason(status) + "）");
  }
  return fresh;
}

}  // namespace

std::recursive_mutex& lock() { return Settings::lock(); }

void setOnRevoked(std::function<void(const std::vector<std::string>&)> hook) {
  std::lock_guard g(gHookLock);
  gOnRevoked = std::move(hook);
}

std::string formatLast(double seconds) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0");
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::optional<double> parseLast(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;  // a sign is a number's own; a blank is not
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string add(const std::string& name, const std::optional<std::string>& deviceId) {
  std::string token = randomToken(24);
  std::string hash = sha256Hex(token);
  auto id = meaningful(deviceId);
  double now = Clock::system().now();
  // Edited in place: a copy of thousands of pairings would cost more than the rest of the login,
  // and the device waits for this write.
  bool saved = editPairings([&](Json& root, std::vector<std::string>& ids) {
    ids.push_back(hash);
    if (id) removeOthersWithId(root, *id, hash, ids);
    stored(root, "pairedDevices")[hash] = name;
    stored(root, "pairedDeviceInfo")[hash] = {{"id", id.value_or("")}, {"last", formatLast(now)}};
    return true;
  });
  if (!saved) {
    // A token whose pairing is not on disk would be refused as revoked after the next start.
    hostLog("端末を登録できません（設定を保存できません）");
    return {};
  }
  return token;
}

void touch(const std::string& token, const std::string& name, const std::optional<std::string>& deviceId) {
  std::string hash = sha256Hex(token);
  auto id = meaningful(deviceId);
  double now = Clock::system().now();
  editPairings([&](Json& root, std::vector<std::string>& ids) {
    auto names = root.find("pairedDevices");
    if (names == root.end() || !names->is_object()) return false;
    auto known = names->find(hash);
    if (known == names->end() || !known->is_string()) return false;
    ids.push_back(hash);
    bool changed = id && removeOthersWithId(root, *id, hash, ids);
    Json& info = stored(root, "pairedDeviceInfo");
    std::string storedId;
    if (auto it = info.find(hash); it != info.end() && it->is_object())
      if (auto sid = it->find("id"); sid != it->end() && sid->is_string()) storedId = sid->get<std::string>();
    Json& storedName = stored(root, "pairedDevices")[hash];
    if (storedName != name) {
      storedName = name;
      changed = true;
    }
    Json entry = {{"id", id.value_or(storedId)}, {"last", formatLast(now)}};
    if (Json& slot = info[hash]; slot != entry) {
      slot = std::move(entry);
      changed = true;
    }
    return changed;
  });
}

SerialQueue& touchQueue() {
  // Never destroyed: a write may still be posted while static destructors run.
  static SerialQueue* queue = new SerialQueue("pairings");
  return *queue;
}

void touchLater(const std::string& token, const std::string& name, const std::optional<std::string>& deviceId) {
  touchQueue().post([token, name, deviceId] { touch(token, name, deviceId); });
}

void flushTouches() {
  touchQueue().sync([] {});
}

bool isPaired(const std::string& token) {
  std::string hash = sha256Hex(token);
  bool paired = false;
  Settings::shared().read([&](const Json& root) {
    auto names = root.find("pairedDevices");
    if (names == root.end() || !names->is_object()) return;
    auto it = names->find(hash);
    paired = it != names->end() && it->is_string();
  });
  return paired;
}

namespace {

// The device of one stored name, or nothing for an entry that cannot be read.
std::optional<Device> readDevice(const Json::const_iterator& name, const Json* infoMap, DeviceCache& cache) {
  if (!name->is_string()) {
    sayUnreadable("pairedDevices", name.key());
    return std::nullopt;
  }
  Device d{name.key(), name->get<std::string>(), std::nullopt, std::nullopt};
  if (!infoMap) return d;
  auto info = infoMap->find(name.key());
  if (info == infoMap->end()) return d;
  if (!info->is_object()) {
    sayUnreadable("pairedDeviceInfo", name.key());
    return d;
  }
  if (auto last = info->find("last"); last != info->end() && last->is_string())
    d.lastUsed = parseLast(last->get_ref<const std::string&>());
  if (auto id = info->find("id"); id != info->end() && id->is_string()) {
    const auto& text = id->get_ref<const std::string&>();
    auto known = cache.shortIds.find(text);
    if (known == cache.shortIds.end()) known = cache.shortIds.emplace(text, shortId(text)).first;
    d.shortId = known->second;
  }
  return d;
}

// Newest use first, devices without a use last; the hash orders equal uses (the stored order).
bool listedBefore(const Device& a, const Device& b) {
  const double x = a.lastUsed.value_or(-INFINITY), y = b.lastUsed.value_or(-INFINITY);
  return x > y || (x == y && a.id < b.id);
}

const Json* infoOf(const Json& root) {
  auto info = root.find("pairedDeviceInfo");
  return info != root.end() && info->is_object() ? &*info : nullptr;
}

std::vector<Device> readDevices(const Json& root, DeviceCache& cache) {
  std::vector<Device> list;
  auto names = root.find("pairedDevices");
  if (names == root.end() || !names->is_object()) {
    cache.shortIds.clear();
    return list;
  }
  const Json* infoMap = infoOf(root);
  list.reserve(names->size());
  for (auto it = names->cbegin(); it != names->cend(); ++it)
    if (auto d = readDevice(it, infoMap, cache)) list.push_back(std::move(*d));
  // Kept across changes, so a change costs no new map; ids no longer stored go once they pile up.
  if (cache.shortIds.size() > 2 * list.size() + 64) {
    std::unordered_map<std::string, std::optional<std::string>> kept;
    for (auto it = names->begin(); it != names->end(); ++it)
      if (auto info = infoMap ? infoMap->find(it.key()) : Json::const_iterator(); infoMap && info != infoMap->end() && info->is_object())
        if (auto id = info->find("id"); id != info->end() && id->is_string())
          if (auto known = cache.shortIds.find(id->get_ref<const std::string&>()); known != cache.shortIds.end())
            kept.insert(*known);
    cache.shortIds = std::move(kept);
  }
  // Stored in hash order: sorted by use, equal uses keep it.
  std::stable_sort(list.begin(), list.end(), [](const Device& a, const Device& b) {
    return a.lastUsed.value_or(-INFINITY) > b.lastUsed.value_or(-INFINITY);
  });
  return list;
}

// Reads the entries of `ids` again into the list; true when it changed.
bool patchDevices(const Json& root, DeviceCache& cache, const std::vector<std::string>& ids) {
  auto names = root.find("pairedDevices");
  const bool withNames = names != root.end() && names->is_object();
  const Json* infoMap = infoOf(root);
  bool changed = false;
  for (const auto& id : ids) {
    std::optional<Device> now;
    if (withNames)
      if (auto it = names->find(id); it != names->end()) now = readDevice(it, infoMap, cache);
    auto old = std::find_if(cache.list.begin(), cache.list.end(), [&](const Device& d) { return d.id == id; });
    if (old != cache.list.end() && now && *old == *now) continue;
    if (old != cache.list.end()) cache.list.erase(old);
    if (now) cache.list.insert(std::lower_bound(cache.list.begin(), cache.list.end(), *now, listedBefore), std::move(*now));
    changed = true;
  }
  return changed;
}

// The hashes changed from store generation `from` to `to` when every write between is known and
// touched the pairings only through edits here.
std::optional<std::vector<std::string>> changedIds(const Settings& settings, DeviceCache& cache, uint64_t from,
                                                   uint64_t to) {
  if (to <= from || to - from > kept) return std::nullopt;
  std::set<std::string> ids;
  for (uint64_t g = from + 1; g <= to; ++g) {
    auto edit = std::find_if(cache.edits.begin(), cache.edits.end(), [&](const auto& e) { return e.storeGeneration == g; });
    if (edit != cache.edits.end()) {
      ids.insert(edit->ids.begin(), edit->ids.end());
      continue;
    }
    auto keys = settings.keysWritten(g);
    if (!keys) return std::nullopt;
    for (const auto& key : *keys)
      if (std::find(pairingKeys().begin(), pairingKeys().end(), key) != pairingKeys().end()) return std::nullopt;
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

IdIndex& indexFor(const Json& root, uint64_t now) {
  auto& index = idIndex();
  if (index.generation == now) return index;
  std::optional<std::vector<std::string>> ids;
  if (index.generation) {
    auto& cache = deviceCache();
    std::lock_guard g(cache.lock);
    ids = changedIds(Settings::shared(), cache, *index.generation, now);
  }
  const Json* info = infoOf(root);
  if (ids) {
    for (const auto& hash : *ids) index.take(hash, info);
  } else {
    index.idOf.clear();
    index.hashesOf.clear();
    if (info)
      for (auto it = info->begin(); it != info->end(); ++it) index.take(it.key(), info);
  }
  index.generation = now;
  return index;
}

// Runs `use` on the list as the store holds it now, brought up to date only if the store changed since.
template <class F>
auto withDevices(F use) {
  std::lock_guard guard(lock());
  auto& settings = Settings::shared();
  const uint64_t storeGeneration = settings.generation();
  auto& cache = deviceCache();
  std::lock_guard g(cache.lock);
  if (cache.storeGeneration != storeGeneration) {
    auto ids = cache.storeGeneration ? changedIds(settings, cache, *cache.storeGeneration, storeGeneration)
                                     : std::nullopt;
    bool changed = false;
    if (ids) {
      settings.read([&](const Json& root) { changed = patchDevices(root, cache, *ids); });
    } else {
      std::vector<Device> list;
      settings.read([&](const Json& root) { list = readDevices(root, cache); });
      // Other settings change the store too: the list's own number moves only when it does.
      changed = !cache.storeGeneration || list != cache.list;
      if (changed) cache.list = std::move(list);
    }
    if (changed) {
      ++cache.generation;
      cache.steps.push_back({cache.generation, std::move(ids)});
      if (cache.steps.size() > kept) cache.steps.pop_front();
    }
    cache.storeGeneration = storeGeneration;
  }
  return use(cache);
}

}  // namespace

std::vector<Device> devices() {
  return withDevices([](const DeviceCache& cache) { return cache.list; });
}

uint64_t generation() {
  return withDevices([](const DeviceCache& cache) { return cache.generation; });
}

std::optional<Changes> changesSince(uint64_t since) {
  return withDevices([since](const DeviceCache& cache) -> std::optional<Changes> {
    Changes changes{cache.generation, {}};
    if (since == cache.generation) return changes;
    if (since > cache.generation || cache.steps.empty() || cache.steps.front().generation > since + 1)
      return std::nullopt;
    std::set<std::string> ids;
    for (const auto& step : cache.steps) {
      if (step.generation <= since) continue;
      if (!step.ids) return std::nullopt;
      ids.insert(step.ids->begin(), step.ids->end());
    }
    for (const auto& id : ids) {
      auto at = std::find_if(cache.list.begin(), cache.list.end(), [&](const Device& d) { return d.id == id; });
      if (at == cache.list.end()) changes.devices.push_back({id, std::nullopt, 0});
      else changes.devices.push_back({id, *at, size_t(at - cache.list.begin())});
    }
    return changes;
  });
}

void revoke(const std::string& id) {
  bool removed = false;
  editPairings([&](Json& root, std::vector<std::string>& ids) {
    ids.push_back(id);
    for (const char* key : {"pairedDevices", "pairedDeviceInfo"})
      if (auto map = root.find(key); map != root.end() && map->is_object() && map->erase(id) > 0) removed = true;
    return removed;
  });
  if (removed) announceRevoked({id});
}

void revokeAll() {
  std::vector<std::string> hashes;
  Settings::shared().edit([&](Json& root) {
    for (const auto& [hash, name] : readNames(root)) hashes.push_back(hash);
    for (const auto& [hash, entry] : readInfo(root))
      if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end()) hashes.push_back(hash);
    bool changed = false;
    for (const char* key : {"pairedDevices", "pairedDeviceInfo", "lookupKey"}) changed = root.erase(key) > 0 || changed;
    return changed;
  });
  announceRevoked(hashes);
}

std::string storedRandom(const std::string& key) { return storedRandom(key, SecretStore::shared()); }

bool keepsStoredRandom(const std::string& text) { return longEnough(text); }

std::string storedRandom(const std::string& key, SecretStore& secrets) {
  if (key == "hostSecret") return storedHostSecret(key, secrets);
  std::lock_guard guard(lock());
  auto& settings = Settings::shared();
  if (auto stored = settings.string(key); stored && longEnough(*stored)) return *stored;
  std::string fresh = randomToken(24);
  settings.set(key, fresh);
  return fresh;
}

}  // namespace LH::Pairings
