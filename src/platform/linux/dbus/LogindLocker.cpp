/*
 * Locks the login session: lockNow opens its own system bus connection, finds the session's object
 * path through sessionPath, then calls Session.Lock on it. Any failure is logged and returns
 * false. Bus and Call are scope guards that close the connection and free the error and reply on
 * every return path.
 */
#include "platform/linux/dbus/LogindLocker.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/Log.h"

namespace LH {
namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct Call {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ~Call() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
};

// Empty when the reply does not read as an object path.
std::optional<std::string> objectPathReply(sd_bus_message* reply) {
  const char* path = nullptr;
  if (sd_bus_message_read(reply, "o", &path) < 0 || !path) return std::nullopt;
  return std::string(path);
}

// GetSessionByPID is also tried when GetSession fails or answers oddly; a separate Call keeps the
// first attempt's error and reply apart from the second.
std::optional<std::string> sessionPath(sd_bus* bus) {
  const char* id = std::getenv("XDG_SESSION_ID");
  if (id && *id) {
    Call call;
    if (sd_bus_call_method(bus, service, managerPath, managerInterface, "GetSession", &call.error, &call.reply, "s",
                           id) >= 0)
      if (auto path = objectPathReply(call.reply)) return path;
  }
  Call call;
  if (sd_bus_call_method(bus, service, managerPath, managerInterface, "GetSessionByPID", &call.error, &call.reply, "u",
                         uint32_t(getpid())) >= 0)
    return objectPathReply(call.reply);
  return std::nullopt;
}

}  // namespace

bool LogindLocker::lockNow() {
  // A connection per lock: locks are rare, and a restarted bus or logind is picked up.
  Bus bus;
  int r = sd_bus_open_system(&bus.bus);
  if (r < 0) {
    hostLog(std::string("システムバスにつながらないため、ロックできません（") + std::strerror(-r) + "）");
    return false;
  }
  // Bounds each of the up to three calls below at three seconds.
  sd_bus_set_method_call_timeout(bus.bus, callTimeoutMicroseconds);
  std::optional<std::string> path = sessionPath(bus.bus);
  if (!path) {
    hostLog("logind にこのセッションが見つからないため、ロックできません");
    return false;
  }
  Call call;
  r = sd_bus_call_method(bus.bus, service, path->c_str(), "org.freedesktop.login1.Session", "Lock", &call.error,
                         &call.reply, "");
  if (r < 0) {
    // Prefers logind's own error message, escaped, else the text for the negated return code.
    hostLog(std::string("logind がロックを断りました（") +
            (call.error.message ? escaped(call.error.message) : std::string(std::strerror(-r))) + "）");
    return false;
  }
  return true;
}

std::shared_ptr<ScreenLocker> makeScreenLocker() { return std::make_shared<LogindLocker>(); }

}  // namespace LH
