#include "reachability/RelayContext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cerrno>
#include <optional>

#include "base/Clock.h"
#include "reachability/NetInfo.h"

namespace LH {
namespace {


// The socket and its receive loop; kept alive by the loop's pending wait until it is closed.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(SerialQueue& queue, UdpFlow::Handlers handlers)
      : queue_(queue), socket_(queue.context()), handlers_(std::make_shared<UdpFlow::Handlers>(std::move(handlers))) {}

  // On the queue.
  void connect(in_addr address, uint16_t port) {
    if (closed_) return;
    std::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (!ec) {
      // Room for a burst of full-size QUIC packets; the kernel caps it at its own maximum.
      int size = 1 << 20;
      setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr = address;
      if (::connect(socket_.native_handle(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        ec = std::error_code(errno, std::system_category());
    }
    if (ec) {
      socket_.close(ec);
      notifyLater([](const UdpFlow::Handlers& h) {
        if (h.failed) h.failed();
      });
      return;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket_.native_handle(), reinterpret_cast<sockaddr*>(&local), &length) == 0)
      localPort_ = ntohs(local.sin_port);
    connected_ = true;
    notifyLater([](const UdpFlow::Handlers& h) {
      if (h.ready) h.ready();
    });
    arm();
  }

  void resolveAndConnect(const std::string& host, uint16_t port) {
    std::weak_ptr<Socket> weak = weak_from_this();
    SerialQueue* queue = &queue_;
    // getaddrinfo may block for seconds: never on the queue.
    runDetached([weak, queue, host, port] {
      auto address = NetInfo::resolveIPv4(host);
      queue->post([weak, address, port] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (address) {
          self->connect(*address, port);
        } else {
          self->notifyLater([](const UdpFlow::Handlers& h) {
            if (h.failed) h.failed();
          });
        }
      });
    });
  }

  void send(const uint8_t* data, size_t size) {
    if (!connected_ || closed_) return;
    // Fire and forget: a full buffer or a refusal loses this datagram only.
    ssize_t ignored = ::send(socket_.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    connected_ = false;
    handlers_.reset();
    std::error_code ec;
    socket_.close(ec);  // the pending wait ends with an error and lets go of the socket
  }

  uint16_t localPort() const { return connected_ ? localPort_ : 0; }

 private:
  void notifyLater(void (*call)(const UdpFlow::Handlers&)) {
    queue_.post([weak = weak_from_this(), call] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      auto handlers = self->handlers_;
      call(*handlers);
    });
  }

  void arm() {
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const std::error_code& ec) {
      if (!ec && !self->closed_) self->drain();
    });
  }

  void drain() {
    // One buffer for every socket of the queue: handlers get their own copy of each datagram.
    static thread_local std::array<uint8_t, 65536> buffer;
    auto handlers = handlers_;  // a handler may close this socket
    // A bounded batch per wake-up, so one busy socket cannot starve the others.
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (handlers->received) handlers->received(Bytes(buffer.data(), buffer.data() + n));
        if (closed_) return;
        continue;
      }
      if (n == 0 || errno == EINTR || errno == ECONNREFUSED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      connected_ = false;
      if (handlers->ended) handlers->ended();
      return;
    }
    arm();
  }

  SerialQueue& queue_;
  asio::ip::udp::socket socket_;
  std::shared_ptr<UdpFlow::Handlers> handlers_;
  uint16_t localPort_ = 0;
  bool connected_ = false;
  bool closed_ = false;
};

class QueueFlow : public UdpFlow {
 public:
  QueueFlow(SerialQueue& queue, std::shared_ptr<Socket> socket) : queue_(queue), socket_(std::move(socket)) {}
  ~QueueFlow() override { close(); }
  void send(const uint8_t* data, size_t size) override { socket_->send(data, size); }
  void close() override {
    if (queue_.isCurrent()) socket_->close();
    else queue_.post([socket = socket_] { socket->close(); });
  }
  uint16_t localPort() const override { return socket_->localPort(); }

 private:
  SerialQueue& queue_;
  std::shared_ptr<Socket> socket_;
};

class QueueContext : public RelayContext {
 public:
  explicit QueueContext(SerialQueue& queue) : queue_(queue) {}
  void post(std::function<void()> task) override { queue_.post(std::move(task)); }
  TimerRef after(Duration delay, std::function<void()> task) override { return queue_.after(delay, std::move(task)); }
  bool isCurrent() const override { return queue_.isCurrent(); }
  double now() const override { return Clock::system().uptime(); }
  std::unique_ptr<UdpFlow> open(const std::string& host, uint16_t port, UdpFlow::Handlers handlers) override {
    auto socket = std::make_shared<Socket>(queue_, std::move(handlers));
    if (auto address = NetInfo::parseIPv4(host)) socket->connect(*address, port);
    else socket->resolveAndConnect(host, port);
    return std::make_unique<QueueFlow>(queue_, std::move(socket));
  }

 private:
  SerialQueue& queue_;
};

}  // namespace

std::shared_ptr<RelayContext> RelayContext::shared() {
  // Never destroyed: socket handlers and timers may still be pending at exit.
  static auto* queue = new SerialQueue("host-relay");
  static auto* context = new std::shared_ptr<RelayContext>(std::make_shared<QueueContext>(*queue));
  return *context;
}

}  // namespace LH
