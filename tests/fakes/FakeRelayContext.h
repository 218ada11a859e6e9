#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reachability/RelayContext.h"

namespace LHTest {

// The relay's queue, clock and sockets on virtual time, driven by the test's own thread: posted
// work and timers run only inside advance(), in order of their due time; sockets record what is
// sent and receive what the test hands them. For the rules that take minutes or hours of real time.
class FakeRelayContext : public LH::RelayContext {
 public:
  // One opened socket as the test sees it.
  struct Socket {
    std::string host;
    uint16_t port = 0;
    uint16_t localPort = 0;
    std::vector<LH::Bytes> sent;
    bool closed = false;
    bool dead = false;
    LH::UdpFlow::Handlers handlers;

    void ready() { call(handlers.ready); }
    // After these, sends are lost as on a real socket that failed.
    void fail() {
      dead = true;
      call(handlers.failed);
    }
    void end() {
      dead = true;
      call(handlers.ended);
    }
    void deliver(const LH::Bytes& datagram) {
      if (closed || !handlers.received) return;
      auto handler = handlers.received;  // the handler may close this socket
      handler(datagram);
    }
    // What was sent since the last call.
    std::vector<LH::Bytes> take() {
      std::vector<LH::Bytes> out;
      out.swap(sent);
      return out;
    }

   private:
    void call(const std::function<void()>& f) {
      if (closed || !f) return;
      auto handler = f;
      handler();
    }
  };

  void post(std::function<void()> task) override { schedule(0, std::move(task)); }
  LH::TimerRef after(LH::Duration delay, std::function<void()> task) override {
    return schedule(std::chrono::duration<double>(delay).count(), std::move(task));
  }
  bool isCurrent() const override { return true; }
  double now() const override { return time_; }

  std::unique_ptr<LH::UdpFlow> open(const std::string& host, uint16_t port, LH::UdpFlow::Handlers handlers) override {
    auto socket = std::make_shared<Socket>();
    socket->host = host;
    socket->port = port;
    socket->localPort = uint16_t(40000 + sockets.size());
    socket->handlers = std::move(handlers);
    sockets.push_back(socket);
    return std::make_unique<Flow>(socket);
  }

  // Runs everything due up to now + seconds (work that comes due meanwhile included).
  void advance(double seconds) {
    double target = time_ + seconds;
    for (;;) {
      auto next = std::min_element(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
        return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
      });
      if (next == items_.end() || next->due > target + 1e-9) break;
      Item item = std::move(*next);
      items_.erase(next);
      time_ = std::max(time_, item.due);
      if (!*item.cancelled) item.task();
    }
    time_ = target;
  }
  void drain() { advance(0); }
  // Runs until the given virtual time.
  void advanceTo(double time) { advance(std::max(0.0, time - time_)); }

  std::vector<std::shared_ptr<Socket>> sockets;  // every socket opened, in order

 private:
  class Flow : public LH::UdpFlow {
   public:
    explicit Flow(std::shared_ptr<Socket> s) : s_(std::move(s)) {}
    ~Flow() override { close(); }
    void send(const uint8_t* data, size_t size) override {
      if (!s_->closed && !s_->dead) s_->sent.emplace_back(data, data + size);
    }
    void close() override {
      s_->closed = true;
      s_->handlers = {};
    }
    uint16_t localPort() const override { return s_->localPort; }

   private:
    std::shared_ptr<Socket> s_;
  };
  struct Item {
    double due;
    uint64_t sequence;
    std::function<void()> task;
    std::shared_ptr<bool> cancelled;
  };
  struct Handle : LH::Timer {
    explicit Handle(std::shared_ptr<bool> c) : cancelled(std::move(c)) {}
    void cancel() override { *cancelled = true; }
    std::shared_ptr<bool> cancelled;
  };
  LH::TimerRef schedule(double delay, std::function<void()> task) {
    auto cancelled = std::make_shared<bool>(false);
    items_.push_back(Item{time_ + std::max(0.0, delay), sequence_++, std::move(task), cancelled});
    return std::make_shared<Handle>(cancelled);
  }

  double time_ = 0;
  uint64_t sequence_ = 0;
  std::vector<Item> items_;
};

}  // namespace LHTest
