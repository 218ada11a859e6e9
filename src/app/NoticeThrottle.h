#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "app/views/HistoryKind.h"

namespace LH {

// Which attempts reach the desktop as notices: a connection once per device label in each
// interval; a failure once per kind and label in each interval. Each kind has its own budget of
// maxLabels labels within an interval (strangers can make up labels without end), so a flood of
// one kind never silences another: a lockout or a revoked device is told whatever wrong codes
// came before. Attempts held back are counted and the next notice of their kind carries the
// count. Labels noted longer ago than the interval are forgotten, so no map grows with the
// labels ever seen.
class NoticeThrottle {
 public:
  NoticeThrottle(double interval, size_t maxLabels) : interval_(interval), maxLabels_(maxLabels) {}

  // Whether a connection notice is due now; noted when it is.
  bool connectionDue(const std::string& device, double now);
  // When a failure notice is due now: how many attempts of its kind were folded into it (held
  // back since the last one); noted when it is. Nothing when this one is held back.
  std::optional<size_t> failureDue(HistoryKind kind, const std::string& device, double now);

  // "（ほか N 件）" after the title of a notice that stands for N more attempts; empty for none.
  static std::string foldedText(size_t folded);

  const std::map<std::string, double>& lastConnection() const { return lastConnection_; }
  // Labels noted within the interval, over all kinds.
  size_t failureCount() const;

 private:
  struct Noted {
    double at = 0;
    size_t held = 0;  // attempts of this label held back since it was noted
  };
  struct KindState {
    std::map<std::string, Noted> labels;  // at most maxLabels_
    size_t held = 0;                      // held attempts whose labels were forgotten or never noted
  };

  double interval_;
  size_t maxLabels_;
  // Labels of the connections noted within the last interval (or two: swept once per interval).
  std::map<std::string, double> lastConnection_;
  double lastSweep_ = 0;
  std::map<HistoryKind, KindState> failures_;
};

}  // namespace LH
