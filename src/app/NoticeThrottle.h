#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace LH {

// Which attempts reach the desktop as notices: a connection once per device label in each
// interval; a failure once per kind and label in each interval, and no more than maxFailures
// distinct ones within it (strangers can make up labels without end). Labels noted longer ago
// than the interval are forgotten, so neither map grows with the labels ever seen.
class NoticeThrottle {
 public:
  NoticeThrottle(double interval, size_t maxFailures) : interval_(interval), maxFailures_(maxFailures) {}

  // Whether a connection notice is due now; noted when it is.
  bool connectionDue(const std::string& device, double now);
  // Whether a failure notice is due now; noted when it is.
  bool failureDue(std::string_view kind, const std::string& device, double now);

  const std::map<std::string, double>& lastConnection() const { return lastConnection_; }
  size_t failureCount() const { return lastFailure_.size(); }

 private:
  double interval_;
  size_t maxFailures_;
  // Labels of the connections noted within the last interval (or two: swept once per interval).
  std::map<std::string, double> lastConnection_;
  double lastSweep_ = 0;
  // Kind and label of the failures noted within the last interval, at most maxFailures_.
  std::map<std::string, double> lastFailure_;
};

}  // namespace LH
