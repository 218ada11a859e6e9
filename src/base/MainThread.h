#pragma once
#include <functional>
#include <memory>

#include "base/SerialQueue.h"

namespace LH {

// The thread that runs the model, the views and every platform call that must not race:
// Qt's event loop in the application, a SerialQueue in tests. It never waits for another queue.
class MainThread {
 public:
  virtual ~MainThread() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual TimerRef after(Duration delay, std::function<void()> task) = 0;
  virtual bool isCurrent() const = 0;

  // Runs task on the main thread and waits for it; inline when already there.
  void sync(const std::function<void()>& task);

  // The process's main thread: always the one installed at the moment of each call. Until one
  // is installed, a queue-backed one is made on first use.
  static MainThread& shared();
  static void install(std::shared_ptr<MainThread> main);
};

class QueueMainThread : public MainThread {
 public:
  QueueMainThread() : queue_("main") {}
  void post(std::function<void()> task) override { queue_.post(std::move(task)); }
  TimerRef after(Duration delay, std::function<void()> task) override { return queue_.after(delay, std::move(task)); }
  bool isCurrent() const override { return queue_.isCurrent(); }
  SerialQueue& queue() { return queue_; }

 private:
  SerialQueue queue_;
};

}  // namespace LH
