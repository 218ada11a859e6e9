#include "session/LockMonitor.h"

#include "base/Log.h"

namespace LH {

LockMonitor::LockMonitor(std::shared_ptr<LockState> source, MainThread& main)
    : source_(std::move(source)), main_(main), isLocked_(screenIsLocked()), lockedNow_(isLocked_) {}

LockMonitor::~LockMonitor() {
  if (timer_) timer_->cancel();
}

LockMonitor& LockMonitor::shared() {
  static LockMonitor* instance = new LockMonitor(LockState::system());  // lives until the process ends
  return *instance;
}

bool LockMonitor::lockedNow() { return shared().locked(); }

bool LockMonitor::screenIsLocked() { return source_ && source_->isLocked(); }

void LockMonitor::addHandler(std::function<void(bool)> handler) { handlers_.push_back(std::move(handler)); }

void LockMonitor::start() {
  if (timer_) return;
  if (source_) {
    // The hint only decides when to read again; it may come from any thread.
    std::weak_ptr<int> alive = alive_;
    MainThread* main = &main_;
    source_->onHint([this, alive, main] {
      main->post([this, alive] {
        if (alive.lock()) check();
      });
    });
  }
  schedule();
}

void LockMonitor::schedule() {
  std::weak_ptr<int> alive = alive_;
  timer_ = main_.after(seconds(checkInterval), [this, alive] {
    if (!alive.lock()) return;
    check();
    schedule();
  });
}

void LockMonitor::check() {
  bool now = screenIsLocked();
  lockedNow_ = now;  // before the handlers, so one that asks sees the new state
  if (now == isLocked_) return;
  isLocked_ = now;
  hostLog(now ? "Mac がロックされました" : "Mac のロックが解除されました");
  for (auto& handler : handlers_) handler(now);
}

}  // namespace LH
