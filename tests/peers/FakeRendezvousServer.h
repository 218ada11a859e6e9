#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Settings.h"

namespace LHTest {

// A rendezvous server for tests: HTTP/1.1 over TLS (GnuTLS) on 127.0.0.1 and ::1 with one port,
// its certificate signed by a test CA made for this server alone. Replies are scripted per action;
// a held request stays open until the test releases it. Every request is recorded as it came.
class FakeRendezvousServer {
 public:
  using Ms = std::chrono::milliseconds;
  enum class Certificate {
    trusted,     // signed by caFile() for 127.0.0.1, ::1 and localhost
    selfSigned,  // not signed by caFile()
    wrongName,   // signed by caFile(), for another host name only
    expired,     // signed by caFile(), validity over
  };
  struct Options {
    bool tls = true;  // false: plain HTTP
    Certificate certificate = Certificate::trusted;
  };

  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
    int connection = 0;  // the accepted connection that carried it, from 1

    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
    LH::Json json() const;     // discarded when the body is not JSON
    std::string action() const;  // the body's "action", or empty
  };

  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool held = false;           // kept open until release()
    bool withoutLength = false;  // no Content-Length: the body ends when the connection closes

    static Reply json(const LH::Json& body, int status = 200);
    static Reply text(int status, std::string body);
    static Reply hold();
  };

  FakeRendezvousServer();
  explicit FakeRendezvousServer(Options options);
  ~FakeRendezvousServer();
  FakeRendezvousServer(const FakeRendezvousServer&) = delete;
  FakeRendezvousServer& operator=(const FakeRendezvousServer&) = delete;

  uint16_t port() const;
  bool hasIPv6() const;
  // "https://127.0.0.1:PORT/lh/" ("http" without TLS; "[::1]" for ipv6).
  std::string url(bool ipv6 = false, const std::string& path = "/lh/") const;
  // The PEM file of the CA that signs the server's certificate.
  const std::filesystem::path& caFile() const;

  // Replies for an action, used in order. When none is left the fallback answers: {"ok": true}
  // for every action, except "poll", which is held.
  void script(const std::string& action, Reply reply);
  void setFallback(const std::string& action, Reply reply);

  // Answers the oldest held request; false when none is held.
  bool release(Reply reply);
  size_t heldCount() const;
  bool waitHeld(size_t count, Ms timeout = Ms(5000)) const;

  std::vector<Request> requests() const;
  bool waitRequests(size_t count, Ms timeout = Ms(5000)) const;
  int connections() const;

  // Closes every connection (held ones unanswered) and the listeners.
  void stop();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace LHTest
