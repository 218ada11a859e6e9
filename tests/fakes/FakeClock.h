#pragma once
#include <atomic>

#include "base/Clock.h"

namespace LHTest {

// A clock that moves only when told; wall time and uptime are the same number.
class FakeClock : public LH::Clock {
 public:
  explicit FakeClock(double start = 1'800'000'000.0) : t(start) {}
  double now() const override { return t; }
  double uptime() const override { return t; }
  void advance(double seconds) { t += seconds; }
  std::atomic<double> t;
};

}  // namespace LHTest
