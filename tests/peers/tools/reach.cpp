// lh-reach: the host's reachability steps one at a time, from a real QUIC listener's socket.
//   lh-reach netinfo PORT
//   lh-reach stun --listen PORT [HOST:PORT]...          (none: the built-in servers; 1.5 s each)
//   lh-reach punch --listen PORT --spread N KIND,IP,PORT...
//   lh-reach post URL BODY RECORD [--ca FILE]              (RECORD: empty, register, poll, turn)
// Prints one JSON line: the result, or {"code": null, "text": "..."} on failure.
// Exit status: 0 on success, 1 on failure, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/SerialQueue.h"
#include "base/Settings.h"
#include "peers/QuicTestIdentity.h"
#include "peers/ReachPost.h"
#include "peers/ToolArgs.h"
#include "reachability/ListenerSocket.h"
#include "reachability/NetInfo.h"
#include "reachability/Punch.h"
#include "reachability/STUN.h"
#include "session/QuicListener.h"

using namespace LH;

namespace {

using namespace LHTest::Tool;

std::optional<uint16_t> portNumber(const std::string& text) {
  auto n = number(text);
  if (!n || *n < 0 || *n > 65535) return std::nullopt;
  return uint16_t(*n);
}

// The session's QUIC listener on a port, its socket shared with reachability.
struct Listening {
  SerialQueue queue{"server"};
  LHTest::QuicTestIdentity identity = LHTest::makeQuicTestIdentity("lh-reach");
  std::shared_ptr<ListenerSocket> socket = ListenerSocket::make();
  std::unique_ptr<QuicListener> listener = std::make_unique<QuicListener>(queue);
  std::optional<std::string> error;

  explicit Listening(uint16_t port) {
    socket->attach(*listener);
    error = listener->listen(port, TlsIdentity{identity.certificateDer, identity.key});
  }
};

// "--listen PORT" first, then the rest.
std::optional<uint16_t> takeListen(Args& args) {
  if (args.size() < 2 || args[0] != "--listen") return std::nullopt;
  auto port = portNumber(args[1]);
  args.erase(args.begin(), args.begin() + 2);
  return port;
}

int netinfo(Args args) {
  if (args.size() != 1 || !portNumber(args[0])) return fail("usage: lh-reach netinfo PORT", 2);
  Json list = Json::array();
  for (const auto& c : NetInfo::localCandidates(*portNumber(args[0]))) list.push_back(c.toJson());
  return print(Json{{"candidates", list}}, 0);
}

int stun(Args args) {
  auto port = takeListen(args);
  if (!port) return fail("usage: lh-reach stun --listen PORT [HOST:PORT]...", 2);
  std::vector<STUN::Server> servers;
  for (const auto& a : args) {
    auto colon = a.rfind(':');
    auto serverPort = colon == std::string::npos ? std::nullopt : portNumber(a.substr(colon + 1));
    if (!serverPort) return fail("not HOST:PORT: " + a, 2);
    servers.push_back({a.substr(0, colon), *serverPort});
  }
  if (args.empty()) servers = STUN::builtInServers();
  Listening listening(*port);
  if (listening.error) return fail("cannot listen: " + *listening.error);
  std::promise<std::optional<StunMapping>> done;
  STUN::discover(listening.socket, 1.5, [&](std::optional<StunMapping> m) { done.set_value(m); }, servers);
  auto mapping = done.get_future().get();
  if (!mapping) return fail("no STUN server answered");
  return print(Json{{"ip", mapping->ip}, {"port", mapping->port}, {"listenPort", listening.listener->port()}}, 0);
}

int punch(Args args) {
  auto port = takeListen(args);
  auto spread = args.size() >= 2 && args[0] == "--spread" ? number(args[1]) : std::nullopt;
  if (!port || !spread) return fail("usage: lh-reach punch --listen PORT --spread N KIND,IP,PORT...", 2);
  std::vector<Candidate> candidates;
  for (auto a = args.begin() + 2; a != args.end(); ++a) {
    auto first = a->find(','), last = a->rfind(',');
    auto candidatePort = first == last ? std::nullopt : number(a->substr(last + 1));
    if (!candidatePort) return fail("not KIND,IP,PORT: " + *a, 2);
    candidates.push_back({a->substr(0, first), a->substr(first + 1, last - first - 1), *candidatePort});
  }
  Listening listening(*port);
  if (listening.error) return fail("cannot listen: " + *listening.error);
  Punch::punch(listening.socket, candidates, *spread);
  // The last punch is due at 0.25 s and none goes after 0.4 s: stay until they are out.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  return print(Json{{"listenPort", listening.listener->port()}, {"targets", Punch::targets(candidates, *spread).size()}},
               0);
}

const std::map<std::string, std::function<int(Args)>> commands{
    {"netinfo", netinfo},
    {"stun", stun},
    {"punch", punch},
    {"post", LHTest::reachPost},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !commands.contains(argv[1])) {
    std::string names;
    for (const auto& [name, command] : commands) names += (names.empty() ? "" : "|") + name;
    return fail("usage: lh-reach " + names + " ...", 2);
  }
  try {
    return commands.at(argv[1])(Args(argv + 2, argv + argc));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
