#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reachability/ListenerSocket.h"
#include "records/Records.h"

// Opens the NAT in front of the host towards a client: a few "lh-punch" datagrams from the
// listening port to each of the client's addresses. Nothing is expected back.
namespace LH::Punch {

inline constexpr size_t maxTargets = 48;

// Each candidate, then for IPv4 ones (no ':') with spread >= 1 the same address at port + 1 ...
// port + spread, ports above 65535 left out; the first 48 of them.
std::vector<Candidate> targets(const std::vector<Candidate>& candidates, int64_t spread);

inline constexpr size_t datagramsPerTarget = 3;
// Whoever places connect requests chooses where the punches go: across all calls at most this
// many datagrams leave in any second, and at most this many go to one address.
inline constexpr size_t maxPerSecond = 300;
inline constexpr size_t maxPerAddressPerSecond = 48;

// The datagrams spent in the last second, in all and per address.
class Budget {
 public:
  // Whether `count` more datagrams may go to `address` at `now` (seconds, never going back);
  // when they may, they are counted.
  bool admit(const std::string& address, double now, size_t count = datagramsPerTarget);

 private:
  struct Spent {
    double at;
    std::string address;
    size_t count;
  };
  std::deque<Spent> spent_;
  size_t total_ = 0;
  std::map<std::string, size_t> perAddress_;
};

// Returns at once; on the "punch" queue each target whose ip is a numeric address (no name is
// looked up) gets the payload at 0, 0.12 and 0.25 s, and nothing after 0.4 s, unless the
// process-wide budget has no room for it. The port is clamped to 0...65535, and 0 goes to 1.
// Silent on every failure.
void punch(std::shared_ptr<ListenerSocket> socket, const std::vector<Candidate>& candidates, int64_t spread);

}  // namespace LH::Punch
