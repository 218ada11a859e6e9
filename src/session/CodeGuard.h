#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/Clock.h"

namespace LH {

// Wrong-code guard: from the fifth wrong code in a row, code entry is refused for a time that
// doubles with each further failure (60 s ... 3600 s). Lives as long as the server.
class CodeGuard {
 public:
  explicit CodeGuard(const Clock& clock = Clock::system()) : clock_(clock) {}

  // Whole seconds (rounded up) until code entry opens again; nothing when open.
  std::optional<int64_t> remainingLockSeconds() const;
  void reset();
  void recordFailure();
  int64_t failures() const;

  // Lock duration after `failures` wrong codes in a row; 0 below five. Saturates at 3600 s.
  static int64_t lockSeconds(int64_t failures);

 private:
  const Clock& clock_;
  mutable std::mutex lock_;
  int64_t failures_ = 0;
  double lockedUntil_ = -1e300;  // uptime seconds; the distant past
};

}  // namespace LH
