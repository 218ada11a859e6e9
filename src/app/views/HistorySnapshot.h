#pragma once
#include <string>
#include <vector>

#include "app/views/ViewPorts.h"
#include "base/SerialQueue.h"

namespace LH {

class Clock;
class MainThread;

// The history as the window's section and sheet show it: a copy taken at most once per
// `interval`. A change after a quiet spell, and a clearing, show at once; a burst (a flood of
// failed attempts records hundreds a second) is taken once more when the interval has passed,
// so the lists are redrawn ten times a second rather than once per attempt. Main thread only.
class HistorySnapshot : public HistorySource {
 public:
  static constexpr double defaultInterval = 0.1;  // seconds

  HistorySnapshot(HistorySource& live, MainThread& main, Clock& clock, double interval = defaultInterval);
  ~HistorySnapshot() override;

  size_t count() const override { return entries_.size(); }
  HistoryItem item(size_t index) const override;

 private:
  struct Entry {
    std::string id;
    double date;
    HistoryKind kind;
    std::string device, route;
  };
  void liveChanged();
  void take();

  HistorySource& live_;
  MainThread& main_;
  Clock& clock_;
  double interval_;
  double lastTake_ = -1e300;
  TimerRef pending_;
  std::vector<Entry> entries_;
};

}  // namespace LH
