#pragma once
// python3-dbusmock stand-ins for the power services: logind and UPower on a private system bus,
// org.freedesktop.ScreenSaver on a private session bus.
#include <iterator>
#include <regex>
#include <string>

#include "support/PrivateBus.h"

namespace LHTest {

class PowerMocks {
 public:
  // `onBattery` empty: no UPower at all.
  explicit PowerMocks(std::optional<bool> onBattery, bool screenSaver = true) {
    ok_ = system.ready() && system.startMock("-t logind", "org.freedesktop.login1");
    // A login session "c1", as the lock monitor looks for one.
    ok_ = ok_ && run(system.command("gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 "
                                    "-m org.freedesktop.DBus.Mock.AddSession c1 seat0 0 root true"));
    if (onBattery)
      ok_ = ok_ && system.startMock(std::string("-t upower -p '{\"OnBattery\": ") + (*onBattery ? "true" : "false") + "}'",
                                    "org.freedesktop.UPower");
    if (screenSaver) {
      ok_ = ok_ && session.ready() &&
            session.startMock("org.freedesktop.ScreenSaver /org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver",
                              "org.freedesktop.ScreenSaver");
      ok_ = ok_ && run(session.command(
                       "gdbus call --session -d org.freedesktop.ScreenSaver -o /org/freedesktop/ScreenSaver "
                       "-m org.freedesktop.DBus.Mock.AddMethods org.freedesktop.ScreenSaver "
                       "\"[('Inhibit', 'ss', 'u', 'ret = 7'), ('UnInhibit', 'u', '', ''), "
                       "('SimulateUserActivity', '', '', '')]\""));
    }
  }
  bool ready() const { return ok_; }

  void setOnBattery(bool on) {
    run(system.command(std::string("gdbus call --system -d org.freedesktop.UPower -o /org/freedesktop/UPower "
                                   "-m org.freedesktop.DBus.Properties.Set org.freedesktop.UPower OnBattery '<") +
                       (on ? "true" : "false") + ">'"));
  }
  // logind's inhibitors as gdbus prints them.
  std::string inhibitors() const {
    return run(system.command("gdbus call --system -d org.freedesktop.login1 -o /org/freedesktop/login1 "
                              "-m org.freedesktop.login1.Manager.ListInhibitors"))
        .value_or("");
  }
  bool sleepInhibited() const {
    return inhibitors().find("'sleep', 'Lumenhaven', 'Lumenhaven: 外から接続できるようにこの PC を起こしておく', 'block'") !=
           std::string::npos;
  }
  // The screen saver calls recorded so far, as gdbus prints them.
  std::string screenSaverCalls(const std::string& method) const {
    return run(session.command("gdbus call --session -d org.freedesktop.ScreenSaver -o /org/freedesktop/ScreenSaver "
                               "-m org.freedesktop.DBus.Mock.GetMethodCalls " + method))
        .value_or("");
  }
  int screenSaverCount(const std::string& method) const {
    // Each call prints as "(TIME, ARGS)"; gdbus marks the type of the first one only.
    std::string calls = screenSaverCalls(method);
    static const std::regex call(R"(\((uint64 )?[0-9]+, )");
    return int(std::distance(std::sregex_iterator(calls.begin(), calls.end(), call), std::sregex_iterator()));
  }

  PrivateBus system{"system"};
  PrivateBus session{"session"};

 private:
  bool ok_ = false;
};

}  // namespace LHTest
