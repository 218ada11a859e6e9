#pragma once
#include <cstdint>
#include <memory>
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

// Returns at once; on the "punch" queue each target whose ip is a numeric address (no name is
// looked up) gets the payload at 0, 0.12 and 0.25 s, and nothing after 0.4 s. The port is
// clamped to 0...65535, and 0 goes to 1. Silent on every failure.
void punch(std::shared_ptr<ListenerSocket> socket, const std::vector<Candidate>& candidates, int64_t spread);

}  // namespace LH::Punch
