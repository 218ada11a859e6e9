#pragma once

namespace LH {

// Time as the rules see it, so tests can drive lockouts, watchdogs and pruning without sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;     // wall time, seconds since 1970-01-01 UTC
  virtual double uptime() const = 0;  // monotonic seconds since an arbitrary start

  static Clock& system();
};

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the history's dates.
constexpr double referenceDateOffset = 978307200.0;

}  // namespace LH
