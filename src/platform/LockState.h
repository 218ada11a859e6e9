#pragma once
#include <functional>
#include <memory>
#include <optional>

namespace LH {

// Whether the user's session is locked.
class LockState {
 public:
  virtual ~LockState() = default;
  // A fresh reading; blocks while the source answers, so never call it on the main thread.
  // Nothing when the source did not answer in time (the caller keeps what it knew); a source
  // that is not there at all counts as unlocked.
  virtual std::optional<bool> isLocked() = 0;
  // `hint` runs (on any thread) whenever the source says the state may have changed.
  virtual void onHint(std::function<void()> hint) = 0;

  // The system's source (logind on Linux), made on first use.
  static std::shared_ptr<LockState> system();
};

}  // namespace LH
