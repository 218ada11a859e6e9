#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/LockState.h"

struct sd_bus;

namespace LH {

// The login session's LockedHint, read from logind over the system bus. The session is found
// through $XDG_SESSION_ID, else by the process id. Without logind the screen counts as unlocked
// (said once in the log); a logind that does not answer within the call time-out gives no reading.
class LogindLockState : public LockState {
 public:
  LogindLockState();
  ~LogindLockState() override;

  std::optional<bool> isLocked() override;
  // Starts a thread that watches the session's PropertiesChanged and runs the hint on it.
  void onHint(std::function<void()> hint) override;

 private:
  void watch();
  void noteUnavailable(const std::string& why);
  std::optional<bool> noteSlow();

  std::mutex lock_;  // the reading connection and the hint
  sd_bus* bus_ = nullptr;
  std::string session_;  // object path, empty until found
  bool saidUnavailable_ = false;
  bool saidSlow_ = false;
  std::function<void()> hint_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace LH
