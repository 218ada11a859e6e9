#pragma once
#include <algorithm>
#include <limits>

namespace LH {

// When a capture may grab its next picture. A picture is grabbed as soon as the screen changes,
// not on a tick of a clock of its own: an animation that runs at the capture's own rate on a
// clock of its own would otherwise keep landing just before or just after the ticks, and every
// tick that comes a little early, or a grab held back by a slow encode, costs one of its
// pictures. Over time grabs come about once an interval: one may start up to a quarter of an
// interval early, and each step is a sixteenth short of the interval, so grabs that a slow
// encode pushed late get back onto the screen's pictures instead of staying late for good.
class CaptureRate {
 public:
  explicit CaptureRate(double interval) : interval_(interval) {}

  // The earliest time, on the caller's clock in seconds, for the next grab.
  double earliest() const { return due_ - interval_ / 4; }
  // A grab started at `now`.
  void grabbed(double now) { due_ = std::max(due_, now) + interval_ * 15 / 16; }

 private:
  double interval_;
  double due_ = -std::numeric_limits<double>::infinity();
};

}  // namespace LH
