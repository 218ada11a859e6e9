#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/HostName.h"

namespace LH {
namespace {

std::string prettyHostName() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return {};
  // hostnamed is activated on demand; a machine without it must not hold the caller up.
  sd_bus_set_method_call_timeout(bus, 2'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* name = nullptr;
  std::string result;
  if (sd_bus_get_property_string(bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                 "org.freedesktop.hostname1", "PrettyHostname", &error, &name) >= 0 &&
      name) {
    result = name;
  }
  std::free(name);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return result;
}

// Asked for on every hello: hostnamed's answer is kept a few seconds so a burst of attempts
// does not open a bus connection each (or wait its time-out each when hostnamed hangs).
std::string cachedPrettyHostName() {
  static std::mutex lock;
  static std::string name;
  static std::chrono::steady_clock::time_point readAt;
  static std::optional<std::string> readFrom;  // the system bus it was read on
  std::lock_guard guard(lock);
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string busAddress = bus ? bus : "";
  auto now = std::chrono::steady_clock::now();
  if (readFrom != busAddress || now - readAt > std::chrono::seconds(10)) {
    name = prettyHostName();
    readAt = now;
    readFrom = busAddress;
  }
  return name;
}

}  // namespace

std::string computerName() {
  if (std::string pretty = cachedPrettyHostName(); !pretty.empty()) return pretty;
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  return "Linux";
}

}  // namespace LH
