/*
 * Holds Linux power assertions: create turns a Kind into a Held record, either a logind
 * sleep-inhibitor descriptor or a ScreenSaver cookie with the X screen saver as fallback, and
 * stores it in held_ under a fresh id. release undoes whatever that record holds. Session-bus
 * calls share one connection from session(), which reopens it after dropSessionIfClosed finds it
 * closed, while logind calls open a system bus per call. Each failure kind is logged once through
 * a sayOnce flag, and a later success clears that flag.
 */
#include "platform/linux/dbus/LinuxPowerAssertions.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>


#include "base/Log.h"
#include "platform/linux/dbus/SdBus.h"

namespace LH {
namespace {

constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";

using BusError = SdBus::Error;

}  // namespace

std::shared_ptr<PowerAssertions> makePowerAssertions() { return std::make_shared<LinuxPowerAssertions>(); }

// Closing each descriptor ends its logind inhibitor, while ScreenSaver cookies get no UnInhibit
// here and go with session_ when it closes.
LinuxPowerAssertions::~LinuxPowerAssertions() {
  for (auto& [id, held] : held_)
    if (held.fd >= 0) close(held.fd);
  if (session_) sd_bus_flush_close_unref(session_);
}

void LinuxPowerAssertions::sayOnce(bool& said, const std::string& text) {
  if (said) return;
  said = true;
  hostLog(text);
}

// Returns 0 on failure; 0 is never handed out as an id because next_ skips it on wrap.
uint32_t LinuxPowerAssertions::create(Kind kind, const std::string& name) {
  Held held;
  if (kind == Kind::preventSystemSleep) {
    std::string why;
    held.fd = inhibitSleep(name, why);
    if (held.fd < 0) {
      sayOnce(saidNoSleepInhibit_, "スリープを止められません（" + why + "）");
      return 0;
    }
    saidNoSleepInhibit_ = false;
  } else {
    std::string busWhy, xWhy;
    held.cookie = inhibitScreenSaver(name, busWhy);
    if (!held.cookie) {
      sayOnce(saidScreenSaverMissing_, "org.freedesktop.ScreenSaver が答えないため、X のスクリーンセーバーを止めます（" +
                                           busWhy + "）");
      // The X server is tried only when the bus gave no cookie; held.x11 records the suspension so
      // release resumes it.
      held.x11 = x11_.suspend(true, xWhy);
      if (!held.x11) {
        sayOnce(saidNoDisplayInhibit_, "画面の消灯を止められません（" + xWhy + "）");
        return 0;
      }
    } else {
      saidScreenSaverMissing_ = false;
    }
    saidNoDisplayInhibit_ = false;
  }
  uint32_t id = next_++;
  // Example: with next_ at UINT32_MAX that value is returned, next_ wraps to 0 and is set to 1, so
  // 0 stays the failure value.
  if (next_ == 0) next_ = 1;
  // An id still held after a full wrap would be overwritten here, losing its descriptor.
  held_[id] = held;
  return id;
}

void LinuxPowerAssertions::release(uint32_t id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  Held held = it->second;
  held_.erase(it);
  if (held.fd >= 0) close(held.fd);  // logind drops the inhibitor with its last descriptor
  std::string why;
  // A failed UnInhibit or X resume is not reported; why is only scratch space here.
  if (held.cookie) callScreenSaver("UnInhibit", why, "u", *held.cookie);
  if (held.x11) x11_.suspend(false, why);
}

void LinuxPowerAssertions::declareUserActivity(const std::string&) {
  std::string busWhy, xWhy;
  // Short-circuit: the X screen saver is reset only when the bus call fails.
  if (callScreenSaver("SimulateUserActivity", busWhy) || x11_.reset(xWhy)) {
    saidNoActivity_ = false;
    return;
  }
  sayOnce(saidNoActivity_, "操作があったことを画面に伝えられません（" + busWhy + "; " + xWhy + "）");
}

int LinuxPowerAssertions::inhibitSleep(const std::string& name, std::string& why) {
  sd_bus* bus = SdBus::openSystem(why);
  if (!bus) return -1;
  BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error.e, &reply, "ssss", "sleep", "Lumenhaven", name.c_str(), "block");
  int fd = -1;
  if (r < 0) {
    why = "logind: " + error.text(r);
  } else {
    int received = -1;
    // The descriptor belongs to the reply: keep a copy of our own.
    if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0) fd = fcntl(received, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) why = "logind: no inhibitor descriptor";
  }
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return fd;
}

sd_bus* LinuxPowerAssertions::session(std::string& why) {
  dropSessionIfClosed();
  if (session_) return session_;
  session_ = SdBus::openUser(why);
  return session_;
}

void LinuxPowerAssertions::dropSessionIfClosed() {
  if (!session_) return;
  // Read what the bus sent meanwhile (its greeting signals), so nothing piles up.
  int r;
  while ((r = sd_bus_process(session_, nullptr)) > 0) {
  }
  // sd_bus_flush_close_unref returns null, so this assignment also clears session_.
  if (r < 0 || sd_bus_is_open(session_) <= 0) session_ = sd_bus_flush_close_unref(session_);
}

std::optional<uint32_t> LinuxPowerAssertions::inhibitScreenSaver(const std::string& name, std::string& why) {
  sd_bus* bus = session(why);
  if (!bus) return std::nullopt;
  BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, screenSaverService, screenSaverPath, screenSaverService, "Inhibit", &error.e, &reply,
                             "ss", "Lumenhaven", name.c_str());
  std::optional<uint32_t> cookie;
  uint32_t value = 0;
  if (r < 0) why = "ScreenSaver: " + error.text(r);
  else if (sd_bus_message_read(reply, "u", &value) >= 0) cookie = value;
  else why = "ScreenSaver: unexpected reply";
  sd_bus_message_unref(reply);
  return cookie;
}

// Without types the method is called with no arguments; with types the cookie is its single
// argument.
bool LinuxPowerAssertions::callScreenSaver(const char* method, std::string& why, const char* types, uint32_t cookie) {
  sd_bus* bus = session(why);
  if (!bus) return false;
  BusError error;
  int r = types ? sd_bus_call_method(bus, screenSaverService, screenSaverPath, screenSaverService, method, &error.e,
                                     nullptr, types, cookie)
                : sd_bus_call_method(bus, screenSaverService, screenSaverPath, screenSaverService, method, &error.e,
                                     nullptr, "");
  if (r < 0) why = "ScreenSaver: " + error.text(r);
  return r >= 0;
}

}  // namespace LH
