#pragma once
#include <memory>
#include <optional>

namespace LH {

// How long the local keyboard and pointer have been untouched.
class IdleTime {
 public:
  virtual ~IdleTime() = default;
  // Seconds since the last local input event of any kind; nothing when unknown.
  virtual std::optional<double> secondsSinceLastInput() = 0;
};

std::shared_ptr<IdleTime> makeIdleTime();

}  // namespace LH
