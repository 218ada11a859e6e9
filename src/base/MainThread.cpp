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
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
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
