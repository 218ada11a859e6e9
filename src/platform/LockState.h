#pragma once
#include <functional>
#include <memory>

namespace LH {

// Whether the user's session is locked.
class LockState {
 public:
  virtual ~LockState() = default;
  // A fresh reading; a source that cannot be read counts as unlocked.
  virtual bool isLocked() = 0;
  // `hint` runs (on any thread) whenever the source says the state may have changed.
  virtual void onHint(std::function<void()> hint) = 0;

  // The system's source (logind on Linux), made on first use.
  static std::shared_ptr<LockState> system();
};

}  // namespace LH
