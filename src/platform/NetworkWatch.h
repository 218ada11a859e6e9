#pragma once
#include <functional>
#include <memory>

namespace LH {

// Changes of this machine's links, addresses and routes.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
  // `changed` runs on any thread, once per burst of changes, for as long as the returned handle
  // is held; nothing when the system cannot be watched.
  virtual std::shared_ptr<void> watch(std::function<void()> changed) = 0;
  // Link and address changes only, each told as soon as it comes (several that come together
  // may make one call), for work that must end at once when its path goes away; otherwise as
  // watch().
  virtual std::shared_ptr<void> watchLinks(std::function<void()> changed) = 0;
};

}  // namespace LH
