#include "platform/linux/dbus/LogindLockState.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/Log.h"
#include "platform/linux/dbus/SdBus.h"

namespace LH {
namespace {

constexpr const char* service = "org.freedesktop.login1";
using BusError = SdBus::Error;

// The object path of this process's login session, or empty; `timedOut` when logind did not
// answer in time.
std::string findSession(sd_bus* bus, std::string& why, bool& timedOut) {
  BusError error;
  sd_bus_message* reply = nullptr;
  int r;
  const char* id = std::getenv("XDG_SESSION_ID");
  if (id && *id) {
    r = sd_bus_call_method(bus, service, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSession",
                           &error.e, &reply, "s", id);
  } else {
    r = sd_bus_call_method(bus, service, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "GetSessionByPID", &error.e, &reply, "u", uint32_t(getpid()));
  }
  if (r < 0) {
    timedOut = r == -ETIMEDOUT;
    why = "logind: " + error.text(r);
    return {};
  }
  const char* path = nullptr;
  std::string out;
  if (sd_bus_message_read(reply, "o", &path) >= 0 && path) out = path;
  else why = "logind: unexpected session reply";
  sd_bus_message_unref(reply);
  return out;
}

}  // namespace

std::shared_ptr<LockState> LockState::system() {
  static auto instance = std::make_shared<LogindLockState>();
  return instance;
}

LogindLockState::LogindLockState() = default;

LogindLockState::~LogindLockState() {
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

void LogindLockState::noteUnavailable(const std::string& why) {
  if (saidUnavailable_) return;
  saidUnavailable_ = true;
  hostLog("ロックの状態がわからないため、ロックされていないものとして扱います（" + why + "）");
}

std::optional<bool> LogindLockState::isLocked() {
  std::lock_guard guard(lock_);
  std::string why;
  bool timedOut = false;
  if (!bus_) bus_ = SdBus::openSystem(why);
  if (bus_ && session_.empty()) session_ = findSession(bus_, why, timedOut);
  if (timedOut) return noteSlow();
  if (!bus_ || session_.empty()) {
    noteUnavailable(why);
    return false;
  }
  BusError error;
  int locked = 0;
  int r = sd_bus_get_property_trivial(bus_, service, session_.c_str(), "org.freedesktop.login1.Session", "LockedHint",
                                      &error.e, 'b', &locked);
  // A late answer is dropped by sd-bus when it comes: the connection stays usable.
  if (r == -ETIMEDOUT) return noteSlow();
  if (r < 0) {
    noteUnavailable("logind: " + error.text(r));
    // Start again next time: logind may have restarted, or the session gone.
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    session_.clear();
    return false;
  }
  saidUnavailable_ = false;
  saidSlow_ = false;
  return locked != 0;
}

std::optional<bool> LogindLockState::noteSlow() {
  if (!saidSlow_) {
    saidSlow_ = true;
    hostLog("logind が応答しないため、ロックの状態は前のままとします");
  }
  return std::nullopt;
}

void LogindLockState::onHint(std::function<void()> hint) {
  std::lock_guard guard(lock_);
  hint_ = std::move(hint);
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
}

void LogindLockState::watch() {
  auto fire = [](sd_bus_message*, void* self, sd_bus_error*) -> int {
    auto* me = static_cast<LogindLockState*>(self);
    std::function<void()> hint;
    {
      std::lock_guard guard(me->lock_);
      hint = me->hint_;
    }
    if (hint) hint();
    return 0;
  };
  while (!stop_) {
    // One connection of its own: sd-bus connections are not shared between threads.
    std::string why;
    sd_bus* bus = SdBus::openSystem(why);
    bool timedOut = false;
    std::string session = bus ? findSession(bus, why, timedOut) : std::string();
    sd_bus_slot* slot = nullptr;
    if (bus && !session.empty() &&
        sd_bus_match_signal(bus, &slot, service, session.c_str(), "org.freedesktop.DBus.Properties",
                            "PropertiesChanged", fire, this) >= 0) {
      while (!stop_) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        if (sd_bus_wait(bus, 250'000) < 0) break;
      }
      // The bus went away (or the logind behind it): tell the reader to look again.
      if (!stop_) fire(nullptr, this, nullptr);
    }
    if (slot) sd_bus_slot_unref(slot);
    if (bus) sd_bus_flush_close_unref(bus);
    // Nothing to watch: the once-a-second check still runs; look again in a while.
    for (int i = 0; i < 20 && !stop_; ++i) usleep(250'000);
  }
}

}  // namespace LH
