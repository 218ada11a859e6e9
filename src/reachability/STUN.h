#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reachability/ListenerSocket.h"
#include "reachability/StunCodec.h"

// The public IPv4 address and port at which the listening port is seen from beyond the NAT:
// STUN Binding Requests (RFC 5389) from the listening port itself, one server after the other.
// Failures are silent: they give nothing.
namespace LH::STUN {

struct Server {
  std::string host;
  uint16_t port = 0;
};

// The built-in public servers, in the order they are asked.
const std::vector<Server>& builtInServers();

// Called once, on the "stun" queue.
using Done = std::function<void(std::optional<StunMapping> mapping)>;

// Asks the servers strictly one after the other, each with its own time-out; the first mapping
// wins and the rest are not asked. Nothing at once without a listener.
void discover(std::shared_ptr<ListenerSocket> socket, double timeout, Done done,
              std::vector<Server> servers = builtInServers());

// One server: the name is resolved off the query's queue (IPv4 only), so a resolver that hangs
// ends at the time-out; an unresolvable name or no listener gives nothing at once. The request
// leaves the listening port at once and again 0.4 s later (same transaction id) unless the
// query has ended. The first reply from that server's address and port decides, also when it
// holds no usable mapping; whichever comes first of reply, failure and time-out wins.
void queryOne(std::shared_ptr<ListenerSocket> socket, const std::string& host, uint16_t port, double timeout,
              Done done);

}  // namespace LH::STUN
