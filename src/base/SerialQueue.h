#pragma once
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace LH {

using Duration = std::chrono::steady_clock::duration;
inline Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// A pending one-shot timer. cancel() from the timer's own queue guarantees the action never runs.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};
using TimerRef = std::shared_ptr<Timer>;

// One named thread running an Asio io_context: every task posted to it runs in order.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return name_; }
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
  asio::io_context& context() { return io_; }

  void post(std::function<void()> task);
  TimerRef after(Duration delay, std::function<void()> task);

  // Runs f on the queue and waits for its result; inline when already on the queue. An exception
  // from f reaches the caller; on a stopped queue it throws std::future_error (broken promise).
  template <class F>
  auto sync(F&& f) -> std::invoke_result_t<F> {
    if (isCurrent()) return f();
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::forward<F>(f));
    auto result = task->get_future();
    post([task = std::move(task)] { (*task)(); });
    return result.get();
  }

  // Stops the thread after the tasks already posted (pending timers are dropped); later posts are dropped.
  void stop();

 private:
  std::string name_;
  std::mutex stopLock_;
  bool stopped_ = false;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Detached work on a small shared pool of worker threads.
void runDetached(std::function<void()> task);

}  // namespace LH
