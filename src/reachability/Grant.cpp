#include "reachability/Grant.h"

#include "base/MainThread.h"
#include "base/Settings.h"
#include "session/Pairings.h"
#include "wire/Protocol.h"

namespace LH {

std::string rendezvousURLSetting() { return Settings::shared().string("rendezvousURL").value_or(defaultRendezvous); }

PairingGrant grant(const std::string& token) {
  PairingGrant result;
  MainThread::shared().sync([&] {
    result.hostId = Pairings::storedRandom("hostId");
    result.token = token;
    result.lookupKey = Pairings::storedRandom("lookupKey");
    std::string url = rendezvousURLSetting();
    if (!url.empty()) result.rendezvousURL = url;
  });
  return result;
}

}  // namespace LH
