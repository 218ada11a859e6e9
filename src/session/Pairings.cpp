#include "session/Pairings.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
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

// True when one was removed.
bool removeOthersWithId(Json& root, const std::string& deviceId, const std::string& keep) {
  Json& names = stored(root, "pairedDevices");
  Json& info = stored(root, "pairedDeviceInfo");
  bool removed = false;
  for (auto it = info.begin(); it != info.end();) {
    const Json* id = it->is_object() && it->contains("id") ? &(*it)["id"] : nullptr;
    if (it.key() != keep && id && id->is_string() && id->get<std::string>() == deviceId) {
      names.erase(it.key());
      it = info.erase(it);
      removed = true;
    } else {
      ++it;
    }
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
  bool saved = Settings::shared().edit([&](Json& root) {
    if (id) removeOthersWithId(root, *id, hash);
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
  Settings::shared().edit([&](Json& root) {
    auto names = root.find("pairedDevices");
    if (names == root.end() || !names->is_object()) return false;
    auto known = names->find(hash);
    if (known == names->end() || !known->is_string()) return false;
    bool changed = id && removeOthersWithId(root, *id, hash);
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

// The device list as last made, and when: made again only when the store changed, for the window
// asks every second and a short id takes a grapheme pass over the device id.
struct DeviceCache {
  std::mutex lock;
  std::optional<uint64_t> storeGeneration;  // the settings' generation the list was made from
  uint64_t generation = 0;                  // bumped whenever the list made differs
  std::vector<Device> list;
  std::unordered_map<std::string, std::optional<std::string>> shortIds;  // by stored device id
};

DeviceCache& deviceCache() {
  static DeviceCache* cache = new DeviceCache;  // never destroyed: read by threads at exit
  return *cache;
}

std::vector<Device> readDevices(const Json& root, DeviceCache& cache) {
  std::vector<Device> list;
  auto names = root.find("pairedDevices");
  if (names == root.end() || !names->is_object()) {
    cache.shortIds.clear();
    return list;
  }
  auto infoMap = root.find("pairedDeviceInfo");
  const bool withInfo = infoMap != root.end() && infoMap->is_object();
  list.reserve(names->size());
  for (auto it = names->begin(); it != names->end(); ++it) {
    if (!it->is_string()) {
      sayUnreadable("pairedDevices", it.key());
      continue;
    }
    Device d{it.key(), it->get<std::string>(), std::nullopt, std::nullopt};
    auto info = withInfo ? infoMap->find(it.key()) : infoMap;
    if (withInfo && info != infoMap->end()) {
      if (!info->is_object()) {
        sayUnreadable("pairedDeviceInfo", it.key());
      } else {
        if (auto last = info->find("last"); last != info->end() && last->is_string())
          d.lastUsed = parseLast(last->get_ref<const std::string&>());
        if (auto id = info->find("id"); id != info->end() && id->is_string()) {
          const auto& text = id->get_ref<const std::string&>();
          auto known = cache.shortIds.find(text);
          if (known == cache.shortIds.end()) known = cache.shortIds.emplace(text, shortId(text)).first;
          d.shortId = known->second;
        }
      }
    }
    list.push_back(std::move(d));
  }
  // Kept across changes, so a change costs no new map; ids no longer stored go once they pile up.
  if (cache.shortIds.size() > 2 * list.size() + 64) {
    std::unordered_map<std::string, std::optional<std::string>> kept;
    for (auto it = names->begin(); it != names->end(); ++it)
      if (auto info = withInfo ? infoMap->find(it.key()) : infoMap; withInfo && info != infoMap->end() && info->is_object())
        if (auto id = info->find("id"); id != info->end() && id->is_string())
          if (auto known = cache.shortIds.find(id->get_ref<const std::string&>()); known != cache.shortIds.end())
            kept.insert(*known);
    cache.shortIds = std::move(kept);
  }
  std::stable_sort(list.begin(), list.end(), [](const Device& a, const Device& b) {
    return a.lastUsed.value_or(-INFINITY) > b.lastUsed.value_or(-INFINITY);
  });
  return list;
}

// Runs `use` on the list as the store holds it now, made again only if the store changed since.
template <class F>
auto withDevices(F use) {
  std::lock_guard guard(lock());
  auto& settings = Settings::shared();
  const uint64_t storeGeneration = settings.generation();
  auto& cache = deviceCache();
  std::lock_guard g(cache.lock);
  if (cache.storeGeneration != storeGeneration) {
    std::vector<Device> list;
    settings.read([&](const Json& root) { list = readDevices(root, cache); });
    // Other settings change the store too: the list's own number moves only when it does.
    if (!cache.storeGeneration || list != cache.list) {
      cache.list = std::move(list);
      ++cache.generation;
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

void revoke(const std::string& id) {
  bool removed = false;
  Settings::shared().edit([&](Json& root) {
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
