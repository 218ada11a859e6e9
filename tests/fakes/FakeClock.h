#pragma once
#include <atomic>

#include "base/Clock.h"

namespace LHTest {

// A clock that moves only when told.
class FakeClock : public LH::Clock {
 public:
  double now() const override { return wall.load(); }
  double uptime() const override { return up.load(); }
  void advance(double seconds) {
    wall = wall + seconds;
    up = up + seconds;
  }
  std::atomic<double> wall{1'800'000'000.0};
  std::atomic<double> up{1000.0};
};

}  // namespace LHTest
