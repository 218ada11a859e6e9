#pragma once
#include <chrono>

#include "platform/NetworkWatch.h"

namespace LH {

// A socket on the kernel's link, address and route notifications; `changed` runs on the watch's
// own thread, once per burst of notifications: after `networkSettle` without another one, or
// `networkSettleAtMost` after the first one of a burst that goes on.
inline constexpr std::chrono::milliseconds networkSettle{300}, networkSettleAtMost{2000};

class NetlinkNetworkWatch : public NetworkWatch {
 public:
  std::shared_ptr<void> watch(std::function<void()> changed) override;
  // Link and address notifications without settling: once the socket has nothing more to read.
  std::shared_ptr<void> watchLinks(std::function<void()> changed) override;
};

}  // namespace LH
