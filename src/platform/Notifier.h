#pragma once
#include <functional>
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
  // The application's icon on every later notice: a PNG file's path (empty: none).
  virtual void setIcon(const std::string& path) { (void)path; }
  // `open` runs (on the notifier's own thread) when the user takes a notice's default action,
  // clicking it, where the notification server offers actions.
  virtual void setOnOpen(std::function<void()> open) { (void)open; }
};

// The org.freedesktop.Notifications backend on the session bus: one connection, kept; a burst
// beyond the few that may wait is not shown.
std::shared_ptr<Notifier> makeDesktopNotifier();
// The program's one desktop notifier, made on first use: the history's notices go through it
// and the application says once what they show and where a click leads.
std::shared_ptr<Notifier> desktopNotifier();

}  // namespace LH
