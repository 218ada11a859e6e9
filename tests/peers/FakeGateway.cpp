/*
 * Runs the fake gateway on several threads: one answers SSDP datagrams, one accepts TCP
 * connections, and each connection gets a worker that reads one HTTP request, records it, asks the
 * test's handler and writes the chosen response. lock_ guards the recorded data, the pending
 * replies, the handler and the connection list. stop_, together with shutting down the sockets,
 * wakes every blocked thread so the destructor can join them.
 */
#include "peers/FakeGateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace LHTest {
namespace {

sockaddr_in loopback(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("FakeGateway: not an address: " + ip);
  return a;
}

uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  // Reads back the port the kernel picked for a bind to port 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

std::string lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. Partial
    // sends loop until every byte is out, and an error or a zero return gives false.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::string FakeGateway::Request::header(const std::string& name) const {
  std::string wanted = lower(name) + ":";
  // Starts after the request line. Each pass takes the text between two CR LFs and compares its
  // lowercased start with "name:", so "content-length: 12" matches Content-Length and gives "12"
  // once leading spaces are stripped. An absent header gives an empty string.
  size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    size_t end = head.find("\r\n", start + 2);
    std::string line = head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
    if (lower(line).starts_with(wanted)) {
      std::string value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    start = end;
  }
  return "";
}

std::string FakeGateway::Request::soapAction() const {
  std::string value = header("SOAPACTION");
  size_t hash = value.find('#');
  // For example, a quoted value "urn:x#Act" gives Act; a value without '#' gives an empty string.
  if (hash == std::string::npos) return "";
  std::string action = value.substr(hash + 1);
  if (!action.empty() && action.back() == '"') action.pop_back();
  return action;
}

FakeGateway::FakeGateway(std::string ip) : ip_(std::move(ip)) {
  ssdpFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Both sockets bind port 0, so gateways running in parallel never clash; the chosen ports are
  // read back below.
  sockaddr_in any = loopback(ip_, 0);
  if (ssdpFd_ < 0 || listenFd_ < 0 || bind(ssdpFd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      bind(listenFd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(listenFd_, 64) != 0)
    throw std::runtime_error("FakeGateway: cannot open its sockets");
  ssdpPort_ = boundPort(ssdpFd_);
  httpPort_ = boundPort(listenFd_);
  // Until setHandler is called, every HTTP request gets a 404 with an empty body.
  handler_ = [](const Request&) { return Response{Response::Kind::reply, 404, "", ""}; };
  ssdpThread_ = std::thread([this] { ssdpLoop(); });
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeGateway::~FakeGateway() {
  {
    // stop_ is set under lock_, so acceptLoop, which checks it under the same lock, cannot add a
    // connection after these shutdowns. Shutting each connection down wakes workers blocked in
    // recv or send.
    std::lock_guard g(lock_);
    stop_ = true;
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // Wakes the accept4 blocked in acceptLoop so it sees stop_.
  shutdown(listenFd_, SHUT_RDWR);
  // Threads are joined before the descriptors close, so none of them uses a closed descriptor.
  ssdpThread_.join();
  acceptThread_.join();
  for (auto& w : workers_) w.join();
  close(ssdpFd_);
  close(listenFd_);
}

std::string FakeGateway::url(const std::string& path) const {
  return "http://" + ip_ + ":" + std::to_string(httpPort_) + path;
}

void FakeGateway::answerNextSearch(std::vector<std::string> replies, std::chrono::milliseconds gap) {
  std::lock_guard g(lock_);
  pendingReplies_ = std::move(replies);
  gap_ = gap;
}

void FakeGateway::setHandler(Handler handler) {
  std::lock_guard g(lock_);
  handler_ = std::move(handler);
}

std::vector<std::string> FakeGateway::searches() const {
  std::lock_guard g(lock_);
  return searches_;
}

std::vector<FakeGateway::Request> FakeGateway::requests() const {
  std::lock_guard g(lock_);
  return requests_;
}

void FakeGateway::ssdpLoop() {
  char buffer[65536];
  while (!stopping()) {
    pollfd p{ssdpFd_, POLLIN, 0};
    // The 50 ms poll bounds how long the loop takes to notice stop_.
    if (poll(&p, 1, 50) != 1) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(ssdpFd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    std::vector<std::string> replies;
    std::chrono::milliseconds gap;
    {
      std::lock_guard g(lock_);
      searches_.emplace_back(buffer, size_t(n));
      // A search is two datagrams from one socket: the replies go to the first of the next search.
      bool sameSearch = from.sin_addr.s_addr == lastSender_.sin_addr.s_addr && from.sin_port == lastSender_.sin_port;
      if (!sameSearch && !pendingReplies_.empty()) {
        replies.swap(pendingReplies_);
        // Only a datagram from a different address or port than the last answered one takes the
        // pending replies; a repeat from the same socket leaves them in place.
        lastSender_ = from;
      }
      gap = gap_;
    }
    for (size_t i = 0; i < replies.size() && !stopping(); ++i) {
      if (i > 0 && gap.count() > 0) {
        std::unique_lock g(lock_);
        // Waiting on stopped_ instead of sleeping lets the destructor cut a long gap short.
        stopped_.wait_for(g, gap, [this] { return stopping(); });
      }
      sendto(ssdpFd_, replies[i].data(), replies[i].size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
}

void FakeGateway::acceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping()) return;
      continue;
    }
    std::lock_guard g(lock_);
    // A connection accepted while the destructor runs is closed at once, because the destructor's
    // shutdown pass has already gone by.
    if (stop_) {
      close(fd);
      return;
    }
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeGateway::serve(int fd) {
  Request request;
  std::string data;
  char buffer[4096];
  size_t headEnd;
  // The head, then as much body as Content-Length says.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos && data.size() < (1 << 20)) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, size_t(n));
  }
  // Without a complete head, the request is still recorded and handed to the handler, with every
  // field empty.
  if (headEnd != std::string::npos) {
    request.head = data.substr(0, headEnd);
    request.body = data.substr(headEnd + 4);
    size_t space = request.head.find(' ');
    request.method = request.head.substr(0, space);
    size_t pathEnd = request.head.find(' ', space + 1);
    request.path = request.head.substr(space + 1, pathEnd - space - 1);
    size_t length = 0;
    try {
      // The leading "0" makes a missing header parse as 0 and turns "12" into "012", which is 12;
      // a value stoul throws on leaves the length at 0.
      length = std::stoul("0" + request.header("Content-Length"));
    } catch (const std::exception&) {
    }
    // Bytes that arrived with the head count toward the body. The rest is read until
    // Content-Length is met, the peer closes, or 1 MiB is reached.
    while (request.body.size() < length && request.body.size() < (1 << 20)) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, size_t(n));
    }
  }
  Handler handler;
  {
    std::lock_guard g(lock_);
    requests_.push_back(request);
    handler = handler_;
  }
  // The handler is copied under the lock and called outside it, so a slow handler does not block
  // recording or setHandler.
  Response response = handler(request);
  switch (response.kind) {
    case Response::Kind::reply:
      // extraHeaders go right before the blank line, so each one must end in CR LF.
      sendAll(fd, "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
                      "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(response.body.size()) + "\r\n" + response.extraHeaders + "\r\n" + response.body);
      break;
    case Response::Kind::endless: {
      // After the head and body, 16 KiB of spaces is written again and again until a send fails or
      // the gateway stops.
      std::string chunk(16384, ' ');
      if (sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n" + response.body))
        while (!stopping() && sendAll(fd, chunk)) {
        }
      break;
    }
    case Response::Kind::silent: {
      // Until the client hangs up or the gateway stops.
      while (!stopping()) {
        pollfd p{fd, POLLIN, 0};
        // A read of zero or an error means the client hung up; any bytes it sends are thrown away.
        if (poll(&p, 1, 50) == 1 && recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
      break;
    }
    case Response::Kind::hangUp:
      break;
  }
  std::lock_guard g(lock_);
  // The descriptor is removed under the lock before it is closed, so the destructor never shuts
  // down a descriptor number that a new connection may reuse.
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  close(fd);
}

std::string FakeGateway::ssdpReply(const std::string& location, const std::string& st) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st + "\r\nUSN: uuid:fake-gateway::" + st +
         "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 FakeGateway/1.0\r\nLOCATION: " + location + "\r\n\r\n";
}

std::string FakeGateway::description(const std::vector<std::pair<std::string, std::string>>& services) {
  std::string list;
  // Each pair becomes one service element; serviceId, SCPDURL and eventSubURL take the same fixed
  // values for every service.
  for (const auto& [type, control] : services)
    list += "<service><serviceType>" + type +
            "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>"
            "<SCPDURL>/scpd.xml</SCPDURL><controlURL>" +
            control +
            "</controlURL>"
            "<eventSubURL>/evt</eventSubURL></service>\r\n";
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\r\n"
         "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n"
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
         "<friendlyName>Fake gateway</friendlyName>\r\n<serviceList>\r\n" +
         list + "</serviceList>\r\n</device>\r\n</root>\r\n";
}

std::string FakeGateway::soapResponse(const std::string& service, const std::string& action, const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + "Response xmlns:u=\"" + service + "\">" + inner + "</u:" + action +
         "Response></s:Body></s:Envelope>\r\n";
}

std::string FakeGateway::soapFault(int code, const std::string& text) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode><errorDescription>" + text +
         "</errorDescription></UPnPError></detail></s:Fault>"
         "</s:Body></s:Envelope>\r\n";
}

}  // namespace LHTest
