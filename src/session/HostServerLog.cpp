// The log lines strangers can cause, bounded in rate.
#include "base/Log.h"
#include "session/HostServer.h"

namespace LH {

bool StrangerLog::line(const std::string& text) {
  const double now = clock_.uptime();
  if (open_ && now - start_ >= interval) close();
  if (!open_) {
    open_ = true;
    start_ = now;
  }
  if (written_ < burst) {
    ++written_;
    hostLog(text);
    return false;
  }
  ++folded_;
  return true;
}

std::optional<double> StrangerLog::summarize() {
  if (folded_ == 0) return std::nullopt;
  const double now = clock_.uptime();
  if (now - start_ < interval) return start_ + interval - now;
  close();
  return std::nullopt;
}

void StrangerLog::close() {
  if (folded_ > 0)
    hostLog("認証前の接続についての記録が多いため、ほか " + std::to_string(folded_) + " 件を省きました（" +
            std::to_string(int64_t(interval)) + " 秒ごとに " + std::to_string(burst) + " 件まで）");
  open_ = false;
  written_ = folded_ = 0;
}

void HostServer::strangerLine(const std::string& text) {
  // The count of what was left out is said when its interval is over, even if nothing follows.
  if (strangers_.line(text) && !strangerSummary_) scheduleStrangerSummary(StrangerLog::interval);
}

void HostServer::scheduleStrangerSummary(double delay) {
  std::weak_ptr<HostServer> weak = weak_from_this();
  strangerSummary_ = queue_.after(seconds(delay + 0.1), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->strangerSummary_.reset();
    if (auto due = self->strangers_.summarize()) self->scheduleStrangerSummary(*due);
  });
}

}  // namespace LH
