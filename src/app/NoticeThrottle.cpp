#include "app/NoticeThrottle.h"

#include <utility>

namespace LH {

namespace {

// The notices of these kinds name no device: one a kind in each interval says it all.
bool namesDevice(HistoryKind kind) { return kind == HistoryKind::wrongCode || kind == HistoryKind::revoked; }

}  // namespace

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

std::optional<size_t> NoticeThrottle::failureDue(HistoryKind kind, const std::string& device, double now) {
  KindState& state = failures_[kind];
  // A label forgotten hands its held attempts to the kind, to be told with its next notice.
  std::erase_if(state.labels, [&](const auto& noted) {
    if (now - noted.second.at < interval_) return false;
    state.held += noted.second.held;
    return true;
  });
  const std::string label = namesDevice(kind) ? device : std::string();
  if (auto it = state.labels.find(label); it != state.labels.end()) {
    // Repeated failures of one label and kind would otherwise flood the desktop.
    ++it->second.held;
    return std::nullopt;
  }
  // This kind's budget is spent: strangers are making up names. Each attempt is in the history
  // all the same, and the count goes with the kind's next notice.
  if (state.labels.size() >= maxLabels_) {
    ++state.held;
    return std::nullopt;
  }
  state.labels[label] = Noted{now, 0};
  return std::exchange(state.held, 0);
}

std::string NoticeThrottle::foldedText(size_t folded) {
  return folded ? "（ほか " + std::to_string(folded) + " 件）" : std::string();
}

size_t NoticeThrottle::failureCount() const {
  size_t count = 0;
  for (const auto& [kind, state] : failures_) count += state.labels.size();
  return count;
}

}  // namespace LH
