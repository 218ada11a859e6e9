#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/ManualTimeline.h"
#include "reachability/RelayContext.h"

namespace LHTest {

// The relay's queue, clock and sockets on virtual time, driven by the test's own thread: posted
// work and timers run only inside advance(), in order of their due time; sockets record what is
// sent and receive what the test hands them. For the rules that take minutes or hours of real time.
class FakeRelayContext : public LH::RelayContext, public ManualTimeline {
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

  void post(std::function<void()> task) override { schedule(0.0, std::move(task)); }
  LH::TimerRef after(LH::Duration delay, std::function<void()> task) override { return schedule(delay, std::move(task)); }
  bool isCurrent() const override { return true; }
  double now() const override { return time(); }

  std::unique_ptr<LH::UdpFlow> open(const std::string& host, uint16_t port, LH::UdpFlow::Handlers handlers) override {
    auto socket = std::make_shared<Socket>();
    socket->host = host;
    socket->port = port;
    socket->localPort = uint16_t(40000 + sockets.size());
    socket->handlers = std::move(handlers);
    sockets.push_back(socket);
    return std::make_unique<Flow>(socket);
  }

  // Runs until the given virtual time.
  void advanceTo(double until) { advance(std::max(0.0, until - time())); }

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
};

}  // namespace LHTest
