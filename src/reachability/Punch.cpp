#include "reachability/Punch.h"

#include <algorithm>
#include <chrono>

#include "base/SerialQueue.h"

namespace LH::Punch {
namespace {

SerialQueue& punchQueue() {
  // Never destroyed: timers of a call may still be pending at exit.
  static auto* queue = new SerialQueue("punch");
  return *queue;
}

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool Budget::admit(const std::string& address, double now, size_t count) {
  while (!spent_.empty() && spent_.front().at <= now - 1) {
    const Spent& old = spent_.front();
    total_ -= old.count;
    auto it = perAddress_.find(old.address);
    if ((it->second -= old.count) == 0) perAddress_.erase(it);
    spent_.pop_front();
  }
  auto it = perAddress_.find(address);
  size_t toAddress = it == perAddress_.end() ? 0 : it->second;
  if (total_ + count > maxPerSecond || toAddress + count > maxPerAddressPerSecond) return false;
  spent_.push_back({now, address, count});
  total_ += count;
  perAddress_[address] += count;
  return true;
}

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
    // One spelling per address, so the budget cannot be dodged by writing it another way.
    if (auto sa = Quic::toSockaddr(Quic::Address{t.ip, port == 0 ? uint16_t(1) : port}))
      destinations->push_back(Quic::fromSockaddr(reinterpret_cast<const sockaddr*>(&*sa)));
  }
  if (destinations->empty()) return;
  punchQueue().post([socket, destinations] {
    static Budget budget;  // only ever used on this queue
    double now = steadySeconds();
    std::erase_if(*destinations, [&](const Quic::Address& d) { return !budget.admit(d.ip, now); });
    if (destinations->empty()) return;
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
