#include <systemd/sd-bus.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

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

}  // namespace

std::string computerName() {
  if (std::string pretty = prettyHostName(); !pretty.empty()) return pretty;
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  return "Linux";
}

}  // namespace LH
