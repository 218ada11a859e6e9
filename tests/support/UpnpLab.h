#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace LHTest {

// One private network namespace with only a loopback link (down), held open by a child process;
// it goes with the object, or with the test process when that dies first.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool made() const { return holder_ > 0; }
  // "/proc/PID/ns/net": what setns and nsenter take.
  std::string path() const;
  // A shell command line inside the namespace; its standard output, or nothing when it fails.
  std::optional<std::string> run(const std::string& command) const;
  // Runs f on a thread of this process inside the namespace (see UpnpLab::inside).
  void inside(const std::function<void()>& f) const;

 private:
  int holder_ = -1;
};

// A home network in three private network namespaces joined by veth pairs: a LAN with one
// machine (lan0, 192.168.77.2), a router (rlan0 192.168.77.1, rwan0 45.45.0.1) that forwards and
// masquerades towards the WAN and runs miniupnpd on its LAN side, and a WAN with one outside
// peer (wan0, 45.45.0.2). Nothing else is reachable from any of them. The router's nftables
// drop forwarded traffic from the WAN unless miniupnpd's chains (miniupnpd in inet filter,
// prerouting_miniupnpd and postrouting_miniupnpd in inet nat) let it in. Every namespace and
// process goes with the object, or with the test process when it dies first.
class UpnpLab {
 public:
  enum class Side { lan, router, wan };

  static constexpr const char* lanIP = "192.168.77.2";
  static constexpr const char* routerLanIP = "192.168.77.1";
  // Public-looking: miniupnpd refuses private and documentation ranges as its external address.
  static constexpr const char* externalIP = "45.45.0.1";
  static constexpr const char* wanIP = "45.45.0.2";
  static constexpr uint16_t gatewayHttpPort = 5000;

  // A program running inside one of the namespaces, stopped (SIGTERM, then SIGKILL) with the object.
  class Program {
   public:
    explicit Program(int pid) : pid_(pid) {}
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    int pid() const { return pid_; }
    bool running() { return childRunning(pid_); }
    int stop() { return stopChild(pid_); }

   private:
    int pid_;
  };

  // Why the namespaces cannot be made here, or nothing when they can.
  static std::optional<std::string> unavailable();

  UpnpLab();
  ~UpnpLab();
  UpnpLab(const UpnpLab&) = delete;
  UpnpLab& operator=(const UpnpLab&) = delete;

  // Makes the namespaces, links, addresses, routes, forwarding and chains; the reason on failure.
  std::optional<std::string> build();
  // Starts miniupnpd in the router and waits until it answers a search from the LAN.
  std::optional<std::string> startGateway(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void stopGateway();
  std::string gatewayLog() const;

  // One line of miniupnpd's lease file: a mapping as the gateway itself keeps it.
  struct Lease {
    std::string protocol;
    uint16_t externalPort = 0;
    std::string internalIP;
    uint16_t internalPort = 0;
    int64_t expires = 0;  // seconds since 1970
    std::string description;
  };
  std::string leases() const;  // the lease file as it stands
  std::optional<Lease> lease(uint16_t externalPort, const std::string& protocol = "UDP") const;

  // "nsenter --net=/proc/PID/ns/net", to put in front of a shell command line.
  std::string enter(Side side) const;
  // "/proc/PID/ns/net" of that namespace.
  std::string path(Side side) const;
  // A shell command line inside a namespace; its standard output, or nothing when it fails.
  std::optional<std::string> run(Side side, const std::string& command) const;
  // A program inside a namespace with the test's environment plus `env` ("NAME=value"); its
  // standard output and error go to `output` (appended), or stay the test's when empty.
  std::unique_ptr<Program> start(Side side, const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env = {}, const std::string& output = "") const;
  // Runs f on a thread of this process inside a namespace: sockets it opens belong there, and
  // the test can go on using them from any thread.
  void inside(Side side, const std::function<void()>& f) const;

  const TempDir& dir() const { return dir_; }

 private:
  int holder(Side side) const { return holders_[int(side)]; }
  bool gatewayAnswers(std::chrono::milliseconds wait) const;

  TempDir dir_;
  int holders_[3] = {-1, -1, -1};
  std::unique_ptr<Program> gateway_;
};

}  // namespace LHTest
