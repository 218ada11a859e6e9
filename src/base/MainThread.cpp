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

MainThread& MainThread::shared() {
  std::lock_guard lock(gMainLock);
  if (!gMain) gMain = std::make_shared<QueueMainThread>();
  return *gMain;
}

void MainThread::install(std::shared_ptr<MainThread> main) {
  std::lock_guard lock(gMainLock);
  gMain = std::move(main);
}

}  // namespace LH
