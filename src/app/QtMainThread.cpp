/*
 * Implements MainThread over Qt's event loop. post queues a task to the QCoreApplication's thread.
 * after returns a QtTimer that creates a single-shot precise QTimer on that thread. Cancellation
 * sets an atomic flag, checked both before the QTimer is made and when it fires, then stops and
 * deletes the QTimer on the main thread. Each queued lambda captures the QtTimer's shared pointer,
 * keeping it alive until the lambda has run.
 */
#include "app/QtMainThread.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>

namespace LH {
namespace {

class QtTimer : public Timer, public std::enable_shared_from_this<QtTimer> {
 public:
  void start(Duration delay, std::function<void()> task) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    // shared_from_this requires ownership by a shared_ptr, which after provides through
    // make_shared.
    auto self = shared_from_this();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, ms, task = std::move(task)]() mutable {
          // A cancel that lands before this queued lambda runs means no QTimer is ever made.
          if (self->cancelled_) return;
          auto* timer = new QTimer(QCoreApplication::instance());
          timer->setSingleShot(true);
          timer->setTimerType(Qt::PreciseTimer);
          // The QPointer clears itself when the QTimer is deleted, so a cancel after firing finds
          // nothing to stop.
          self->timer_ = timer;
          QObject::connect(timer, &QTimer::timeout, [self, timer, task = std::move(task)] {
            // deleteLater defers the deletion until this slot has returned.
            timer->deleteLater();
            if (!self->cancelled_) task();
          });
          // Negative delays are clamped to zero.
          timer->start(int(std::max<long long>(ms, 0)));
        },
        Qt::QueuedConnection);
  }
  void cancel() override {
    // Set at once on the calling thread, so a timeout already queued skips the task even before
    // the stop below runs.
    cancelled_ = true;
    auto self = shared_from_this();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self] {
          if (self->timer_) {
            self->timer_->stop();
            self->timer_->deleteLater();
          }
        },
        Qt::QueuedConnection);
  }

 private:
  std::atomic<bool> cancelled_{false};
  QPointer<QTimer> timer_;
};

}  // namespace

void QtMainThread::post(std::function<void()> task) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

TimerRef QtMainThread::after(Duration delay, std::function<void()> task) {
  auto timer = std::make_shared<QtTimer>();
  timer->start(delay, std::move(task));
  return timer;
}

bool QtMainThread::isCurrent() const {
  auto* app = QCoreApplication::instance();
  // False before a QCoreApplication exists.
  return app && QThread::currentThread() == app->thread();
}

}  // namespace LH
