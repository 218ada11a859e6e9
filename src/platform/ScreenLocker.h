#pragma once
#include <memory>

namespace LH {

// Locks the user's session at once.
class ScreenLocker {
 public:
  virtual ~ScreenLocker() = default;
  // False when no locking service answered (the caller falls back).
  virtual bool lockNow() = 0;
};

std::shared_ptr<ScreenLocker> makeScreenLocker();

}  // namespace LH
