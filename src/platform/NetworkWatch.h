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
};

}  // namespace LH
