#include "base/SerialQueue.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <pthread.h>

namespace LH {
namespace {

class AsioTimer : public Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(asio::io_context& io) : timer_(io) {}
  void start(Duration delay, std::function<void()> task) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), task = std::move(task)](const std::error_code& ec) {
      if (!ec && !self->cancelled_.load()) task();
    });
  }
  void cancel() override {
    cancelled_ = true;
    // Wakes the wait now so the task's captures are released without waiting for the deadline.
    asio::post(timer_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->timer_.cancel();
    });
  }

 private:
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

SerialQueue::SerialQueue(std::string name)
    : name_(std::move(name)), work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    io_.run();
  });
}

SerialQueue::~SerialQueue() {
  stop();
  if (thread_.joinable()) {
    if (isCurrent()) thread_.detach();
    else thread_.join();
  }
}

void SerialQueue::post(std::function<void()> task) {
  std::lock_guard guard(stopLock_);
  if (stopped_) return;  // the task is destroyed here, which also releases a waiting sync()
  asio::post(io_, std::move(task));
}

TimerRef SerialQueue::after(Duration delay, std::function<void()> task) {
  auto timer = std::make_shared<AsioTimer>(io_);
  // Arm on the queue itself: Asio timers are not safe to touch from two threads at once.
  post([timer, delay, task = std::move(task)]() mutable { timer->start(delay, std::move(task)); });
  return timer;
}

void SerialQueue::stop() {
  std::lock_guard guard(stopLock_);
  if (stopped_) return;
  stopped_ = true;
  // Queued behind everything posted so far, so those tasks still run.
  asio::post(io_, [this] { io_.stop(); });
  work_.reset();
}

void runDetached(std::function<void()> task) {
  // Never destroyed: joining at exit would wait for tasks that may block for seconds.
  static auto* pool = new asio::thread_pool(4);
  asio::post(*pool, std::move(task));
}

}  // namespace LH
