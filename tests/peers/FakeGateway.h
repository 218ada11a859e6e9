#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace LHTest {

// A scripted UPnP gateway on 127.0.0.1 for the cases a real router will not act out: an SSDP
// responder on a UDP port of its own (the client's search is aimed at it) and an HTTP server
// for the description and the control requests, each answered by the test's handler. Every
// search datagram and HTTP request is recorded as it came.
class FakeGateway {
 public:
  struct Request {
    std::string method, path;
    std::string head;  // request line and headers, as received, up to the blank line
    std::string body;
    std::string header(const std::string& name) const;  // first value, name case-insensitive
    std::string soapAction() const;                     // the part of SOAPACTION after '#'
  };
  struct Response {
    enum class Kind {
      reply,    // status line, Content-Length, the body
      endless,  // status 200 without a length, then bytes until the client hangs up
      silent,   // reads the request and never answers
      hangUp,   // closes the connection without a byte
    };
    Kind kind = Kind::reply;
    int status = 200;
    std::string body;
    std::string extraHeaders;  // whole lines with CR LF
  };
  using Handler = std::function<Response(const Request&)>;

  // On 127.0.0.1 unless another loopback address is given.
  explicit FakeGateway(std::string ip = "127.0.0.1");
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  uint16_t ssdpPort() const { return ssdpPort_; }
  uint16_t httpPort() const { return httpPort_; }
  std::string url(const std::string& path) const;  // http://IP:PORT + path

  // Sent to the next search (its first datagram), one after the other, `gap` apart.
  void answerNextSearch(std::vector<std::string> replies, std::chrono::milliseconds gap = {});
  void setHandler(Handler handler);

  std::vector<std::string> searches() const;
  std::vector<Request> requests() const;

  // Texts as gateways write them.
  static std::string ssdpReply(const std::string& location,
                               const std::string& st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  // A root description listing (service type, control URL) pairs in this order.
  static std::string description(const std::vector<std::pair<std::string, std::string>>& services);
  static std::string soapResponse(const std::string& service, const std::string& action, const std::string& inner);
  static std::string soapFault(int code, const std::string& text);

 private:
  void ssdpLoop();
  void acceptLoop();
  void serve(int fd);
  bool stopping() const { return stop_.load(); }

  std::string ip_;
  int ssdpFd_ = -1, listenFd_ = -1;
  uint16_t ssdpPort_ = 0, httpPort_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::condition_variable stopped_;
  std::vector<std::string> pendingReplies_;
  sockaddr_in lastSender_{};
  std::chrono::milliseconds gap_{};
  Handler handler_;
  std::vector<std::string> searches_;
  std::vector<Request> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread ssdpThread_, acceptThread_;
};

}  // namespace LHTest
