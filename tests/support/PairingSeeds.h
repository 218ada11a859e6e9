#pragma once
// Paired devices written straight into settings.json before a host starts, as the pairing store
// keeps them: token hashes with names, device ids and last uses (newest first by index).
#include <cstdio>
#include <string>

#include "base/Crypto.h"
#include "base/Encoding.h"
#include "base/Settings.h"

namespace LHTest {

// `settings` with `count` more pairings, the last used `newest` seconds since 1970 and each
// further one a minute earlier. Their keys are hashes, as a real store's are: keys with long
// common beginnings would make every look-up and ordered walk costlier than the user's.
inline LH::Json withPairings(LH::Json settings, int count, double newest = 1'700'000'000.0) {
  LH::Json names = LH::Json::object(), info = LH::Json::object();
  for (int i = 0; i < count; ++i) {
    const std::string hash = LH::hex(LH::Crypto::sha256("seed-token-" + std::to_string(i)));
    names[hash] = "端末 " + std::to_string(i);
    char last[32];
    std::snprintf(last, sizeof last, "%.1f", newest - 60.0 * i);
    info[hash] = {{"id", "seed-" + std::to_string(i)}, {"last", last}};
  }
  settings["pairedDevices"] = names;
  settings["pairedDeviceInfo"] = info;
  return settings;
}

}  // namespace LHTest
