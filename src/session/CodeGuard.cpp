/*
 * Counts wrong connection codes under a mutex and computes the lock from the failure count and the
 * clock's uptime.
 */
#include "session/CodeGuard.h"

#include <cmath>
#include <limits>
#include <string>

#include "base/Log.h"

namespace LH {

int64_t CodeGuard::lockSeconds(int64_t failures) {
  if (failures < 5) return 0;
  // 60 * 2^(n-5) reaches 3600 at n = 11; larger shifts would overflow, so stop early.
  int64_t shift = failures - 5;
  if (shift >= 6) return 3600;
  return std::min<int64_t>(60LL << shift, 3600);
}

std::optional<int64_t> CodeGuard::remainingLockSeconds() const {
  std::lock_guard guard(lock_);
  // For example, 59.2 s left rounds up to 60. A lock that has already passed yields nothing.
  double left = lockedUntil_ - clock_.uptime();
  if (left <= 0) return std::nullopt;
  return int64_t(std::ceil(left));
}

void CodeGuard::reset() {
  std::lock_guard guard(lock_);
  failures_ = 0;
  lockedUntil_ = -1e300;
}

void CodeGuard::recordFailure() {
  std::lock_guard guard(lock_);
  // The count stops at the int64 maximum instead of wrapping.
  if (failures_ < std::numeric_limits<int64_t>::max()) ++failures_;
  if (failures_ < 5) return;
  int64_t d = lockSeconds(failures_);
  // Each further failure restarts the lock from now with the longer duration.
  lockedUntil_ = clock_.uptime() + double(d);
  hostLog("接続コードの間違いが" + std::to_string(failures_) + "回続きました。" + std::to_string(d) +
          "秒間、コードでの接続を止めます");
}

int64_t CodeGuard::failures() const {
  std::lock_guard guard(lock_);
  return failures_;
}

}  // namespace LH
