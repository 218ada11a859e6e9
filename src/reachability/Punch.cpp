#include "reachability/Punch.h"

#include <algorithm>

#include "base/SerialQueue.h"

namespace LH::Punch {
namespace {

SerialQueue& punchQueue() {
  // Never destroyed: timers of a call may still be pending at exit.
  static auto* queue = new SerialQueue("punch");
  return *queue;
}

}  // namespace

std::vector<Candidate> targets(const std::vector<Candidate>& candidates, int64_t spread) {
  std::vector<Candidate> out;
  for (const auto& c : candidates) {
    if (out.size() >= maxTargets) break;
    out.push_back(c);
    if (c.isIPv6() || c.port >= 65535) continue;
    // Bounded by the cap, so a huge spread costs nothing; port + j cannot overflow below 65535.
    for (int64_t j = 1; j <= spread && c.port + j <= 65535 && out.size() < maxTargets; ++j)
      out.push_back(Candidate{c.kind, c.ip, c.port + j});
  }
  return out;
}

void punch(std::shared_ptr<ListenerSocket> socket, const std::vector<Candidate>& candidates, int64_t spread) {
  if (!socket) return;
  auto destinations = std::make_shared<std::vector<Quic::Address>>();
  for (const auto& t : targets(candidates, spread)) {
    // Port 0 is no destination: it goes to 1.
    auto port = uint16_t(std::clamp<int64_t>(t.port, 0, 65535));
    Quic::Address address{t.ip, port == 0 ? uint16_t(1) : port};
    if (Quic::toSockaddr(address)) destinations->push_back(std::move(address));
  }
  if (destinations->empty()) return;
  punchQueue().post([socket, destinations] {
    // The flows end 0.4 s after they start: a timer on the same queue, so a busy queue delays
    // every step alike and never drops the send due at 0.25 s.
    auto ended = std::make_shared<bool>(false);
    auto sendAll = [socket, destinations, ended] {
      if (*ended) return;
      static const Bytes payload = toBytes("lh-punch");
      for (const auto& d : *destinations) socket->send(d, payload);
    };
    sendAll();
    punchQueue().after(seconds(0.12), sendAll);
    punchQueue().after(seconds(0.25), sendAll);
    punchQueue().after(seconds(0.4), [ended] { *ended = true; });
  });
}

}  // namespace LH::Punch
