#pragma once
#include <string>

#include "records/Records.h"

namespace LH {

// What a client that just authenticated keeps to find this host from outside the local
// network. Runs on the main thread: from any other thread it hands over and waits, so the
// caller must never hold anything the main thread may wait for.
PairingGrant grant(const std::string& token);

// The rendezvous URL in use: the "rendezvousURL" setting, else the built-in default.
// Empty means remote access is off.
std::string rendezvousURLSetting();

}  // namespace LH
