#include "app/NoticeThrottle.h"

namespace LH {

bool NoticeThrottle::connectionDue(const std::string& device, double now) {
  // Swept once per interval, so a connection costs a lookup, not a pass over every label.
  if (now - lastSweep_ >= interval_ || now < lastSweep_) {
    lastSweep_ = now;
    std::erase_if(lastConnection_, [&](const auto& noted) { return now - noted.second >= interval_; });
  }
  auto it = lastConnection_.find(device);
  if (it != lastConnection_.end() && now - it->second < interval_) return false;
  lastConnection_[device] = now;
  return true;
}

bool NoticeThrottle::failureDue(std::string_view kind, const std::string& device, double now) {
  // Repeated failures of one label and kind would otherwise flood the desktop.
  std::erase_if(lastFailure_, [&](const auto& noted) { return now - noted.second >= interval_; });
  std::string key = std::string(kind) + '\n' + device;
  if (lastFailure_.count(key)) return false;
  // Full: strangers are making up names. Each attempt is in the history all the same.
  if (lastFailure_.size() >= maxFailures_) return false;
  lastFailure_[key] = now;
  return true;
}

}  // namespace LH
