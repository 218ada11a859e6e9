#include "base/MainThread.h"

#include <future>
#include <mutex>

namespace LH {
namespace {
std::mutex gMainLock;
std::shared_ptr<MainThread> gMain;
}  // namespace

void MainThread::sync(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return;
  }
  // Shared with the posted task, so a task dropped unrun breaks the promise instead of hanging here.
  auto done = std::make_shared<std::packaged_task<void()>>(task);
  auto result = done->get_future();
  post([done = std::move(done)] { (*done)(); });
  result.get();
}

namespace {
std::shared_ptr<MainThread> current() {
  std::lock_guard lock(gMainLock);
  if (!gMain) gMain = std::make_shared<QueueMainThread>();
  return gMain;
}

// What shared() hands out: it forwards each call to the main thread installed at that moment,
// so a reference kept by a long-lived object stays valid across install().
class InstalledMainThread : public MainThread {
 public:
  void post(std::function<void()> task) override { current()->post(std::move(task)); }
  TimerRef after(Duration delay, std::function<void()> task) override {
    return current()->after(delay, std::move(task));
  }
  bool isCurrent() const override { return current()->isCurrent(); }
};
}  // namespace

MainThread& MainThread::shared() {
  static InstalledMainThread forwarder;
  return forwarder;
}

void MainThread::install(std::shared_ptr<MainThread> main) {
  std::lock_guard lock(gMainLock);
  gMain = std::move(main);
}

}  // namespace LH
