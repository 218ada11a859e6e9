#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/Log.h"
#include "base/SerialQueue.h"
#include "platform/Notifier.h"

namespace LH {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
constexpr uint64_t callTimeoutUs = 5'000'000;

std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Servers without body markup show text as it is; the others would read a device name
// such as "<b>x</b>" as markup. Nothing when the server does not answer.
std::optional<bool> readsMarkup(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<bool> markup;
  if (sd_bus_call_method(bus, service, path, service, "GetCapabilities", &error, &reply, "") >= 0) {
    char** caps = nullptr;
    if (sd_bus_message_read_strv(reply, &caps) >= 0) {
      markup = false;
      for (char** c = caps; c && *c; ++c) {
        if (std::string_view(*c) == "body-markup") markup = true;
        std::free(*c);
      }
      std::free(caps);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return markup;
}

int send(sd_bus* bus, const Notifier::Notification& n, bool markup) {
  std::string body = markup ? escapeMarkup(n.body) : n.body;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, service, path, service, "Notify");
  if (r < 0) return r;
  r = sd_bus_message_append(m, "susss", "Lumenhaven", 0u, "", n.title.c_str(), body.c_str());
  if (r >= 0) r = sd_bus_message_append(m, "as", 0);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) {
    if (n.sound) {
      r = sd_bus_message_append(m, "{sv}", "sound-name", "s", "dialog-warning");
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "urgency", "y", uint8_t(1));
    } else {
      r = sd_bus_message_append(m, "{sv}", "suppress-sound", "b", 1);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_append(m, "i", -1);
  if (r >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call(bus, m, 0, &error, &reply);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_message_unref(m);
  return r;
}

// Notifications are sent in order on their own queue over one bus connection, so a slow server
// never holds the main thread. At most maxWaiting wait: a burst beyond that is not shown.
class DesktopNotifier : public Notifier {
 public:
  static constexpr size_t maxWaiting = 16;

  void post(const Notification& notification) override {
    {
      std::lock_guard guard(lock_);
      if (waiting_.size() >= maxWaiting) {
        ++dropped_;
        return;
      }
      waiting_.push_back(notification);
      if (draining_) return;
      draining_ = true;
    }
    queue_.post([this] { drain(); });
  }

 private:
  void drain() {
    while (true) {
      Notification next;
      {
        std::lock_guard guard(lock_);
        if (waiting_.empty()) {
          draining_ = false;
          if (size_t dropped = std::exchange(dropped_, 0))
            hostLog("通知が多すぎるため、" + std::to_string(dropped) + "件を表示しませんでした");
          return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
      }
      deliver(next);
    }
  }

  void deliver(const Notification& n) {
    sd_bus*& bus = bus_.bus;
    if (bus && sd_bus_is_open(bus) <= 0) bus_.close();
    if (!bus) {
      if (sd_bus_open_user(&bus) < 0) {
        bus = nullptr;
        return;
      }
      sd_bus_set_method_call_timeout(bus, callTimeoutUs);
    }
    if (!markup_) markup_ = readsMarkup(bus);
    // Until the server has said, the text is escaped: a name must never be read as markup.
    int r = send(bus, n, markup_.value_or(true));
    // Messages nobody waits for (NotificationClosed and the like) are read and dropped.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    if (r < 0) markup_.reset();  // another server may answer next time
    if (r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE) bus_.close();
  }

  // Closed after the queue's thread has ended (declared before it).
  struct Bus {
    sd_bus* bus = nullptr;
    void close() {
      sd_bus_flush_close_unref(bus);
      bus = nullptr;
    }
    ~Bus() { close(); }
  };

  std::mutex lock_;
  std::deque<Notification> waiting_;
  size_t dropped_ = 0;
  bool draining_ = false;
  Bus bus_;  // used on the queue only
  std::optional<bool> markup_;
  SerialQueue queue_{"notify"};
};

}  // namespace

std::shared_ptr<Notifier> makeDesktopNotifier() { return std::make_shared<DesktopNotifier>(); }

}  // namespace LH
