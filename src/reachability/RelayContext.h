#pragma once
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "base/Bytes.h"
#include "base/SerialQueue.h"

namespace LH {

// One peer's transport address as the relay's tables key it.
inline std::string peerKey(const std::string& ip, uint16_t port) { return ip + "|" + std::to_string(port); }

// One connected IPv4 UDP socket. Every handler runs on the context that opened it.
class UdpFlow {
 public:
  struct Handlers {
    std::function<void()> ready;                  // connected: sends go out from now on
    std::function<void()> failed;                 // the name did not resolve or the socket could not be made
    std::function<void(Bytes datagram)> received; // each non-empty datagram
    // Receiving stopped for good. A refusal (ICMP port unreachable, ECONNREFUSED) is not an end:
    // the peer may listen again.
    std::function<void()> ended;
  };
  virtual ~UdpFlow() = default;  // closes
  // Fire and forget; dropped before ready and after close.
  virtual void send(const uint8_t* data, size_t size) = 0;
  void send(const Bytes& datagram) { send(datagram.data(), datagram.size()); }
  // No handler runs after this returns (on the context).
  virtual void close() = 0;
  // The local port once connected, else 0.
  virtual uint16_t localPort() const = 0;
};

// Where the relay and its TURN clients live: one serial queue, its clock and its sockets. The
// program uses the "host-relay" queue with the system's monotonic clock; tests drive virtual time.
class RelayContext {
 public:
  virtual ~RelayContext() = default;
  virtual void post(std::function<void()> task) = 0;
  virtual TimerRef after(Duration delay, std::function<void()> task) = 0;
  virtual bool isCurrent() const = 0;
  // Monotonic seconds: intervals are immune to changes of the wall clock.
  virtual double now() const = 0;
  // On the context. A numeric IPv4 host is connected before this returns (ready still comes
  // through the queue); a name is resolved (IPv4 only) off the queue first.
  virtual std::unique_ptr<UdpFlow> open(const std::string& host, uint16_t port, UdpFlow::Handlers handlers) = 0;

  // Runs f on the context and waits for its result; inline when already there.
  template <class F>
  auto sync(F&& f) -> std::invoke_result_t<F> {
    if (isCurrent()) return f();
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::forward<F>(f));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

  // The process's "host-relay" queue; never destroyed, so late socket handlers stay safe.
  static std::shared_ptr<RelayContext> shared();
};

}  // namespace LH
