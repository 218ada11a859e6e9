/*
 * Provides the process-wide real clock behind Clock: wall time from system_clock and monotonic
 * time from steady_clock, both in fractional seconds.
 */
#include "base/Clock.h"

#include <chrono>

namespace LH {
namespace {
class SystemClock : public Clock {
 public:
  double now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  double uptime() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};
}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

}  // namespace LH
