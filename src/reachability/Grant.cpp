#include "reachability/Grant.h"

#include "base/MainThread.h"
#include "base/Settings.h"
#include "session/Pairings.h"
#include "wire/Protocol.h"

namespace LH {

std::string rendezvousURLSetting() { return Settings::shared().string("rendezvousURL").value_or(defaultRendezvous); }

PairingGrant grant(const std::string& token) {
  PairingGrant result;
  result.token = token;
  MainThread::shared().sync([&] {
    // One look at the store: a pairing was written just before, and each look at a file that new
    // compares it whole with what is held (thousands of pairings).
    std::lock_guard guard(Settings::lock());
    std::optional<std::string> hostId, lookupKey;
    std::string url = defaultRendezvous;
    Settings::shared().read([&](const Json& root) {
      auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = root.find(key);
        if (it == root.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      hostId = text("hostId");
      lookupKey = text("lookupKey");
      if (auto stored = text("rendezvousURL")) url = *stored;
    });
    auto kept = [](const std::optional<std::string>& stored, const char* key) {
      return stored && Pairings::keepsStoredRandom(*stored) ? *stored : Pairings::storedRandom(key);
    };
    result.hostId = kept(hostId, "hostId");
    result.lookupKey = kept(lookupKey, "lookupKey");
    if (!url.empty()) result.rendezvousURL = url;
  });
  return result;
}

}  // namespace LH
