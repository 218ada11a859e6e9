/*
 * Keeps a copy of a live history and emits its own changed signal whenever that copy is retaken.
 * Each change of the live source either retakes the copy at once or schedules a single retake for
 * when the interval since the last take runs out. pending_ holds that timer, so further changes
 * during a burst add no timers, and the destructor cancels it.
 */
#include "app/views/HistorySnapshot.h"

#include <QPointer>

#include "base/Clock.h"
#include "base/MainThread.h"

namespace LH {

HistorySnapshot::HistorySnapshot(HistorySource& live, MainThread& main, Clock& clock, double interval)
    : live_(live), main_(main), clock_(clock), interval_(interval) {
  connect(&live_, &HistorySource::changed, this, &HistorySnapshot::liveChanged);
  take();
}

HistorySnapshot::~HistorySnapshot() {
  if (pending_) pending_->cancel();
}

HistoryItem HistorySnapshot::item(size_t index) const {
  const Entry& e = entries_[index];
  return {e.id, e.date, e.kind, e.device, e.route};
}

void HistorySnapshot::liveChanged() {
  const double since = clock_.uptime() - lastTake_;
  // Entries gone (the history was cleared) show as gone at once.
  if (since >= interval_ || live_.count() < entries_.size()) {
    if (pending_) pending_->cancel();
    pending_.reset();
    take();
    return;
  }
  if (pending_) return;
  QPointer<HistorySnapshot> self(this);
  // With an interval of 0.1 and a last take 0.03 s ago, the retake comes 0.07 s later; the
  // QPointer lets the callback do nothing if the snapshot is already gone.
  pending_ = main_.after(seconds(interval_ - since), [self] {
    if (!self) return;
    self->pending_.reset();
    self->take();
  });
}

void HistorySnapshot::take() {
  lastTake_ = clock_.uptime();
  const size_t n = live_.count();
  entries_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    HistoryItem item = live_.item(i);
    Entry& e = entries_[i];
    e.id.assign(item.id);
    e.date = item.date;
    e.kind = item.kind;
    e.device.assign(item.device);
    e.route.assign(item.route);
  }
  emit changed();
}

}  // namespace LH
