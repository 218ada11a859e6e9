#pragma once
#include <algorithm>
#include <cmath>
#include <limits>

namespace LH {

// When a capture may grab its next picture. A picture is grabbed as soon as the screen changes,
// not on a tick of a clock of its own: an animation that runs at the capture's own rate on a
// clock of its own would otherwise keep landing just before or just after the ticks, and every
// tick that comes a little early, or a grab held back by a slow encode, costs one of its
// pictures. Over time grabs come at most once an interval: time a grab came late is owed back
// (up to one interval), so the grabs after it may come early, never closer than three quarters
// of an interval, until they are back on the screen's pictures instead of staying late for good.
class CaptureRate {
 public:
  explicit CaptureRate(double interval) : interval_(interval) {}

  // The earliest time, on the caller's clock in seconds, for the next grab.
  double earliest() const {
    if (!std::isfinite(last_)) return last_;
    return last_ + std::max(interval_ * 3 / 4, (1 - credit_) * interval_);
  }
  // A grab started at `now`.
  void grabbed(double now) {
    credit_ = std::isfinite(last_) ? std::min(kMostCredit, credit_ + (now - last_) / interval_) : kMostCredit;
    credit_ -= 1;
    last_ = now;
  }

 private:
  // In grabs: one on time, one more owed back.
  static constexpr double kMostCredit = 2;
  double interval_;
  double last_ = -std::numeric_limits<double>::infinity();
  double credit_ = kMostCredit;
};

}  // namespace LH
