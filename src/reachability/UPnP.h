#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/MainThread.h"

namespace LH {

// Asks the router, a UPnP Internet Gateway Device, to forward the listening UDP port to this
// machine and reports its external address: an SSDP search, the device description and SOAP
// control requests, all over plain HTTP. Used on the main thread; the blocking search and the
// HTTP requests run on the worker pool and their results come back on the main thread.
// Failures to find a gateway are silent: they give nothing.
class UPnP {
 public:
  // The control URL (absolute) and the service type of the router's WAN connection service.
  struct Control {
    std::string url;
    std::string service;
    bool operator==(const Control&) const = default;
  };
  // The port is the one asked for (external and internal port are the same). The address is
  // present only when the router reported one that can be reached from the internet.
  struct Mapping {
    std::optional<std::string> externalIP;
    uint16_t port = 0;
  };
  struct Options {
    // Where the search datagrams go; tests point them at a responder of their own.
    std::string ssdpHost = "239.255.255.250";
    uint16_t ssdpPort = 1900;
  };
  // A control request's outcome: `answered` is false when no HTTP response came at all;
  // `body` is present only for status 200 with a UTF-8 body.
  struct SoapReply {
    bool answered = false;
    std::optional<std::string> body;
  };

  static constexpr int leaseSeconds = 3600;
  static constexpr size_t maxBody = 64 * 1024;
  static constexpr double httpTimeout = 4;
  static constexpr double readTimeout = 2, searchTime = 3;

  // `main` defaults to MainThread::shared().
  UPnP();
  explicit UPnP(Options options, std::shared_ptr<MainThread> main = nullptr);
  ~UPnP();
  UPnP(const UPnP&) = delete;
  UPnP& operator=(const UPnP&) = delete;

  // The mapping with a lease of 3600 s; call again to renew it. `done` runs later on the main
  // thread, never once this client is destroyed (destroy it on the main thread). A control URL
  // found once is kept, also after a refusal; after an AddPortMapping that got no HTTP answer at
  // all the next call searches again.
  void openPort(uint16_t port, std::string localIP, std::function<void(std::optional<Mapping>)> done);
  // The gateway's WAN connection service, found afresh; the found one is kept for openPort.
  void discover(std::function<void(std::optional<Control>)> done);
  // After a network change the gateway may be another one: the next openPort searches again.
  void forgetControl();
  const std::optional<Control>& control() const;

  // A control request to `control`; `done` runs on the main thread.
  void soap(Control control, std::string action, std::string args, std::function<void(SoapReply)> done);

  // Blocking, never on the main thread: the location URL of the first gateway that answers the
  // search with a location on its own IPv4 address. Never waits more than 2 s for one datagram;
  // reads no more after 3 s.
  static std::optional<std::string> searchGateway(const Options& options);

  // The pieces, exactly as sent or read.
  static std::string searchMessage(std::string_view target);
  static std::string soapEnvelope(std::string_view service, std::string_view action, std::string_view args);
  static std::string addPortMappingArgs(uint16_t port, std::string_view localIP);
  // The text between the first <name> and the first </name> after it, blanks and line breaks
  // removed at both ends; nothing when either tag is missing.
  static std::optional<std::string> tagValue(std::string_view name, std::string_view text);
  // The location of an SSDP reply from a gateway; nothing for other devices.
  static std::optional<std::string> locationIn(std::string_view reply);
  // The preferred WAN connection service of a description and its control URL made absolute; a
  // control URL on another host than the location's is passed over.
  static std::optional<Control> controlIn(std::string_view description, std::string_view location);
  // Dotted IPv4 text of an address that can be reached from the internet: not private,
  // shared (100.64/10), loopback, link-local, 0/8, multicast or reserved (224/3).
  static bool isPublicIPv4(std::string_view text);

 private:
  struct State;
  Options options_;
  std::shared_ptr<MainThread> main_;
  std::shared_ptr<State> state_;
};

}  // namespace LH
