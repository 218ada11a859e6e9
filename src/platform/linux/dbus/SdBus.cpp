/*
 * Opens the system or session bus through one helper that reports a failure as the bus name plus
 * the errno text, and gives each opened connection the header's call time-out.
 */
#include "platform/linux/dbus/SdBus.h"

#include <cstring>

namespace LH::SdBus {
namespace {

sd_bus* open(int (*opener)(sd_bus**), const char* name, std::string& why) {
  sd_bus* bus = nullptr;
  int r = opener(&bus);
  if (r < 0) {
    // sd-bus returns a negative errno, so it is negated for strerror.
    why = std::string(name) + ": " + std::strerror(-r);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(bus, callTimeoutUsec);
  return bus;
}

}  // namespace

sd_bus* openSystem(std::string& why) { return open(sd_bus_open_system, "system bus", why); }
sd_bus* openUser(std::string& why) { return open(sd_bus_open_user, "session bus", why); }

std::string Error::text(int r) const { return e.message ? e.message : std::strerror(-r); }

}  // namespace LH::SdBus
