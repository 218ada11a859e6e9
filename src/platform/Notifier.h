#pragma once
#include <memory>
#include <string>

namespace LH {

// Desktop notifications. Failures are ignored: a missing notification server only means
// nothing pops up.
class Notifier {
 public:
  struct Notification {
    std::string title;
    std::string body;  // plain text; the backend escapes it where the server reads markup
    bool sound = false;
  };

  virtual ~Notifier() = default;
  // Asks once, where the platform asks, for permission to show alerts with sound.
  virtual void requestPermission() {}
  virtual void post(const Notification& notification) = 0;
};

// The org.freedesktop.Notifications backend on the session bus: one connection, kept; a burst
// beyond the few that may wait is not shown.
std::shared_ptr<Notifier> makeDesktopNotifier();

}  // namespace LH
