#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string_view>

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

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Servers without body markup show text as it is; the others would read a device name
// such as "<b>x</b>" as markup.
bool readsMarkup(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  bool markup = false;
  if (sd_bus_call_method(bus, service, path, service, "GetCapabilities", &error, &reply, "") >= 0) {
    char** caps = nullptr;
    if (sd_bus_message_read_strv(reply, &caps) >= 0 && caps) {
      for (char** c = caps; *c; ++c) {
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

void send(const Notifier::Notification& n) {
  Bus b;
  if (sd_bus_open_user(&b.bus) < 0) return;
  sd_bus_set_method_call_timeout(b.bus, callTimeoutUs);
  std::string body = readsMarkup(b.bus) ? escapeMarkup(n.body) : n.body;

  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(b.bus, &m, service, path, service, "Notify") < 0) return;
  int r = sd_bus_message_append(m, "susss", "Lumenhaven", 0u, "", n.title.c_str(), body.c_str());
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
    sd_bus_call(b.bus, m, 0, &error, &reply);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_message_unref(m);
}

class DesktopNotifier : public Notifier {
 public:
  // Notifications are sent in order on their own queue, so a slow server never holds the main thread.
  void post(const Notification& notification) override {
    queue_.post([notification] { send(notification); });
  }

 private:
  SerialQueue queue_{"notify"};
};

}  // namespace

std::shared_ptr<Notifier> makeDesktopNotifier() { return std::make_shared<DesktopNotifier>(); }

}  // namespace LH
