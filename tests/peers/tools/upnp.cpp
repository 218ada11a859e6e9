// lh-upnp: the host's router port mapping, run where the router is (a test network namespace).
//   lh-upnp map PORT [LOCAL_IP] [--times N] [--ssdp HOST:PORT]
//       N registrations' worth of openPort (default 1) with one client; LOCAL_IP defaults to the
//       first private IPv4 address of the interfaces, as the host takes it. One JSON line each:
//       {"externalIP": text or null, "port": P, "control": {"url", "service"} or null},
//       or {"code": null, "text": "no mapping", "control": ...} when none was made.
//   lh-upnp search [--ssdp HOST:PORT]
//       {"location": URL} of the first gateway that answers.
// Exit status: 0 when every call succeeded, 1 otherwise, 2 on a usage error.
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Settings.h"
#include "peers/ToolArgs.h"
#include "reachability/NetInfo.h"
#include "reachability/UPnP.h"

using namespace LH;

namespace {

using namespace LHTest::Tool;

std::optional<UPnP::Options> options(Args& args) {
  UPnP::Options o;
  if (auto ssdp = take(args, "--ssdp")) {
    auto colon = ssdp->rfind(':');
    auto port = colon == std::string::npos ? std::nullopt : number(ssdp->substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    o.ssdpHost = ssdp->substr(0, colon);
    o.ssdpPort = uint16_t(*port);
  }
  return o;
}

Json controlJson(const std::optional<UPnP::Control>& control) {
  if (!control) return nullptr;
  return Json{{"url", control->url}, {"service", control->service}};
}

int map(Args args) {
  auto o = options(args);
  auto timesText = take(args, "--times");
  auto times = timesText ? number(*timesText) : std::optional<int64_t>(1);
  auto port = args.empty() ? std::nullopt : number(args[0]);
  if (!o || !times || *times < 1 || !port || *port < 1 || *port > 65535 || args.size() > 2)
    return fail("usage: lh-upnp map PORT [LOCAL_IP] [--times N] [--ssdp HOST:PORT]", 2);
  std::string local;
  if (args.size() == 2) {
    local = args[1];
  } else {
    for (const auto& c : NetInfo::localCandidates(uint16_t(*port)))
      if (c.kind == "lan") {
        local = c.ip;
        break;
      }
    if (local.empty()) return fail("no private IPv4 address on any interface");
  }
  auto main = std::make_shared<QueueMainThread>();
  std::unique_ptr<UPnP> upnp;
  main->sync([&] { upnp = std::make_unique<UPnP>(*o, main); });
  int status = 0;
  for (int64_t i = 0; i < *times; ++i) {
    std::promise<std::pair<std::optional<UPnP::Mapping>, Json>> done;
    main->post([&] {
      upnp->openPort(uint16_t(*port), local, [&](std::optional<UPnP::Mapping> mapping) {
        done.set_value({mapping, controlJson(upnp->control())});
      });
    });
    auto [mapping, control] = done.get_future().get();
    if (mapping) {
      print(Json{{"externalIP", mapping->externalIP ? Json(*mapping->externalIP) : Json(nullptr)},
                 {"port", mapping->port},
                 {"control", control}},
            0);
    } else {
      status = 1;
      print(Json{{"code", nullptr}, {"text", "no mapping"}, {"control", control}}, 1);
    }
  }
  main->sync([&] { upnp.reset(); });
  Log::flush();
  return status;
}

int search(Args args) {
  auto o = options(args);
  if (!o || !args.empty()) return fail("usage: lh-upnp search [--ssdp HOST:PORT]", 2);
  auto location = UPnP::searchGateway(*o);
  if (!location) return fail("no gateway answered");
  return print(Json{{"location", *location}}, 0);
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  if (args.empty() || (args[0] != "map" && args[0] != "search")) return fail("usage: lh-upnp map|search ...", 2);
  std::string command = args[0];
  args.erase(args.begin());
  try {
    return command == "map" ? map(args) : search(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
