#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>

#include "base/Log.h"
#include "base/SerialQueue.h"
#include "platform/Notifier.h"

namespace LH {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
constexpr uint64_t callTimeoutUs = 5'000'000;
// The name of the program's desktop entry (as its autostart file is named).
constexpr const char* desktopEntry = "lumenhaven-host";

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

// A file's path as a file:// URI, every byte but the plain ones percent-encoded.
std::string fileURI(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// What the server says it can do. Servers without body markup show text as it is; the others
// would read a device name such as "<b>x</b>" as markup. Servers without actions never report
// a click. Nothing when the server does not answer.
struct Capabilities {
  bool markup = false;
  bool actions = false;
};

std::optional<Capabilities> readCapabilities(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<Capabilities> caps;
  if (sd_bus_call_method(bus, service, path, service, "GetCapabilities", &error, &reply, "") >= 0) {
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply, &names) >= 0) {
      caps = Capabilities{};
      for (char** c = names; c && *c; ++c) {
        if (std::string_view(*c) == "body-markup") caps->markup = true;
        if (std::string_view(*c) == "actions") caps->actions = true;
        std::free(*c);
      }
      std::free(names);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return caps;
}

// The notice's id, or the error. `icon`: a PNG file's path or empty; `openable`: with the
// default action.
int send(sd_bus* bus, const Notifier::Notification& n, bool markup, const std::string& icon, bool openable,
         uint32_t& id) {
  std::string body = markup ? escapeMarkup(n.body) : n.body;
  std::string iconURI = icon.empty() ? std::string() : fileURI(icon);
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, service, path, service, "Notify");
  if (r < 0) return r;
  r = sd_bus_message_append(m, "susss", "Lumenhaven", 0u, iconURI.c_str(), n.title.c_str(), body.c_str());
  // The action's label is what servers that show buttons put on it.
  if (r >= 0) r = openable ? sd_bus_message_append(m, "as", 2, "default", "ウインドウを開く") : sd_bus_message_append(m, "as", 0);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "{sv}", "desktop-entry", "s", desktopEntry);
  if (r >= 0 && !icon.empty()) r = sd_bus_message_append(m, "{sv}", "image-path", "s", iconURI.c_str());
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
    if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_message_unref(m);
  return r;
}

// Notifications are sent in order on their own queue over one bus connection, so a slow server
// never holds the main thread. At most maxWaiting wait: a burst beyond that is not shown. Where
// the server offers actions, each notice carries the default action, and the queue listens on
// the same connection for the server's word that one was taken.
class DesktopNotifier : public Notifier {
 public:
  static constexpr size_t maxWaiting = 16;
  // Ids of the newest notices that may still be clicked; older ones are let go.
  static constexpr size_t maxOpenable = 64;

  ~DesktopNotifier() override {
    // The watch ends on the queue's own thread, before the queue stops and the bus closes.
    queue_.sync([this] { stopWatching(); });
  }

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

  void setIcon(const std::string& path) override {
    std::lock_guard guard(lock_);
    icon_ = path;
  }

  void setOnOpen(std::function<void()> open) override {
    std::lock_guard guard(lock_);
    open_ = std::move(open);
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
    if (bus && sd_bus_is_open(bus) <= 0) closeBus();
    if (!bus) {
      if (sd_bus_open_user(&bus) < 0) {
        bus = nullptr;
        return;
      }
      sd_bus_set_method_call_timeout(bus, callTimeoutUs);
    }
    if (!caps_) caps_ = readCapabilities(bus);
    std::string icon;
    bool openable = false;
    {
      std::lock_guard guard(lock_);
      icon = icon_;
      openable = open_ && caps_ && caps_->actions;
    }
    if (openable) watch();
    // Until the server has said, the text is escaped: a name must never be read as markup.
    uint32_t id = 0;
    int r = send(bus, n, caps_ ? caps_->markup : true, icon, openable, id);
    if (r >= 0 && openable) {
      openable_.push_back(id);
      if (openable_.size() > maxOpenable) openable_.pop_front();
    }
    if (r < 0) caps_.reset();  // another server may answer next time
    if (r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE) {
      closeBus();
      return;
    }
    // Signals read while waiting for the reply are handled here; the rest (NotificationClosed and
    // the like) are read and dropped.
    readIncoming();
  }

  // Listens for ActionInvoked on the connection, once per connection.
  void watch() {
    sd_bus* bus = bus_.bus;
    if (descriptor_ || !bus) return;
    auto invoked = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
      uint32_t id = 0;
      const char* action = nullptr;
      if (sd_bus_message_read(m, "us", &id, &action) >= 0 && action && std::string_view(action) == "default")
        static_cast<DesktopNotifier*>(self)->opened(id);
      return 0;
    };
    if (sd_bus_match_signal(bus, nullptr, nullptr, path, service, "ActionInvoked", invoked, this) < 0) return;
    int fd = sd_bus_get_fd(bus);
    if (fd < 0) return;
    descriptor_ = std::make_unique<asio::posix::stream_descriptor>(queue_.context(), fd);
    waitForInput();
  }

  void waitForInput() {
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const asio::error_code& error) {
      if (error || !descriptor_) return;
      readIncoming();
      if (descriptor_) waitForInput();
    });
  }

  void readIncoming() {
    sd_bus* bus = bus_.bus;
    if (!bus) return;
    int r;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) closeBus();
  }

  void opened(uint32_t id) {
    // Other programs' notices share the server and its signal.
    if (std::find(openable_.begin(), openable_.end(), id) == openable_.end()) return;
    std::function<void()> open;
    {
      std::lock_guard guard(lock_);
      open = open_;
    }
    if (open) open();
  }

  void stopWatching() {
    // The descriptor is the bus's: let go of it without closing it.
    if (descriptor_) descriptor_->release();
    descriptor_.reset();
  }

  void closeBus() {
    stopWatching();
    openable_.clear();
    bus_.close();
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
  std::string icon_;
  std::function<void()> open_;
  Bus bus_;  // used on the queue only, like everything below
  std::optional<Capabilities> caps_;
  std::deque<uint32_t> openable_;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
  SerialQueue queue_{"notify"};
};

}  // namespace

std::shared_ptr<Notifier> makeDesktopNotifier() { return std::make_shared<DesktopNotifier>(); }

std::shared_ptr<Notifier> desktopNotifier() {
  static const std::shared_ptr<Notifier> notifier = makeDesktopNotifier();
  return notifier;
}

}  // namespace LH
