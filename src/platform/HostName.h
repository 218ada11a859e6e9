#pragma once
#include <string>

#include "base/Settings.h"

namespace LH {

// The computer's own name: hostname1's PrettyHostname when it answers, else the host name.
std::string computerName();

// The name under which this host presents itself: the "demoHostName" setting when it holds a
// text, else the computer's name. Read at each use.
inline std::string hostDisplayName() {
  if (auto demo = Settings::shared().string("demoHostName")) return *demo;
  return computerName();
}

}  // namespace LH
