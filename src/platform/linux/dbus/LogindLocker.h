#pragma once
#include <string>

#include "platform/ScreenLocker.h"

namespace LH {

// Locks the session through logind's Session.Lock on the system bus. The session is the one named
// by XDG_SESSION_ID, else the one this process belongs to.
class LogindLocker : public ScreenLocker {
 public:
  bool lockNow() override;

  static constexpr uint64_t callTimeoutMicroseconds = 3'000'000;
};

}  // namespace LH
