#include "session/LockMonitor.h"

#include "base/Log.h"

namespace LH {

LockMonitor::LockMonitor(std::shared_ptr<LockState> source, MainThread& main)
    : source_(std::move(source)), main_(main) {
  if (!source_) {
    known_ = true;  // nothing to read: unlocked for good
    return;
  }
  reader_ = std::make_unique<SerialQueue>("lock");
  read();
}

LockMonitor::~LockMonitor() {
  if (timer_) timer_->cancel();
  reader_.reset();  // waits for a reading still out; its answer finds the monitor gone
}

LockMonitor& LockMonitor::shared() {
  static LockMonitor* instance = new LockMonitor(LockState::system());  // lives until the process ends
  return *instance;
}

bool LockMonitor::lockedNow() { return shared().locked(); }

bool LockMonitor::screenIsLocked() {
  if (!source_ || main_.isCurrent()) return lockedNow_.load();
  return source_->isLocked().value_or(lockedNow_.load());
}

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
  if (!source_) {
    apply(false);
    return;
  }
  if (reading_) {
    readAgain_ = true;
    return;
  }
  read();
}

void LockMonitor::read() {
  reading_ = true;
  std::weak_ptr<int> alive = alive_;
  MainThread* main = &main_;
  reader_->post([this, alive, main, source = source_] {
    std::optional<bool> state = source->isLocked();
    main->post([this, alive, state] {
      if (alive.lock()) apply(state);
    });
  });
}

void LockMonitor::apply(std::optional<bool> state) {
  reading_ = false;
  if (state) {
    bool now = *state;
    lockedNow_ = now;  // before the handlers, so one that asks sees the new state
    if (!known_) {
      known_ = true;
      isLocked_ = now;
    } else if (now != isLocked_) {
      isLocked_ = now;
      hostLog(now ? "この PC がロックされました" : "この PC のロックが解除されました");
      for (auto& handler : handlers_) handler(now);
    }
  }
  if (readAgain_) {
    readAgain_ = false;
    read();
  }
}

}  // namespace LH
