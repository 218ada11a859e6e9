/*
 * Gives one test a dbus-daemon of its own, of type "session" or "system", listening on a socket in
 * a temporary folder, and starts python3-dbusmock servers on it. The constructor writes a config
 * that lets any client own any name and send anywhere. It then starts the daemon and waits up to
 * 10 s for the address the daemon prints. `ready`, `command` and `startMock` all rely on that
 * address. The type picks both the environment variable and the gdbus flag.
 */
#pragma once
#include <memory>
#include <string>

#include "support/TestSupport.h"

namespace LHTest {

// A dbus-daemon of its own for one test, with python3-dbusmock servers started on it.
class PrivateBus {
 public:
  // `type` becomes the config's <type>; only "system" switches `envName` and `gdbusFlag`, and any
  // other value acts as a session bus.
  explicit PrivateBus(const std::string& type = "session") : type_(type) {
    writeFile(dir_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>" + type +
                  "</type><listen>unix:path=" + (dir_ / "bus").string() +
                  "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                  "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // `exec` makes the Process's pid the daemon's own, and --print-address=3 writes the address to
    // the `addr` file through descriptor 3.
    daemon_ = std::make_unique<Process>(std::vector<std::string>{
        "sh", "-c",
        "exec dbus-daemon --config-file=" + (dir_ / "bus.conf").string() + " --nofork --nopidfile --print-address=3 3>" +
            (dir_ / "addr").string() + " 2>/dev/null"});
    // The address only counts once its line ends, so a partly written file is not taken.
    if (waitUntil([&] { return readFile(dir_ / "addr").find('\n') != std::string::npos; }, std::chrono::seconds(10))) {
      address_ = readFile(dir_ / "addr");
      // On timeout `address_` stays empty: `ready` is false, and `command` then builds lines with
      // an empty address.
      address_ = address_.substr(0, address_.find('\n'));
    }
  }

  bool ready() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  std::string envName() const { return type_ == "system" ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS"; }
  std::string gdbusFlag() const { return type_ == "system" ? "--system" : "--session"; }

  // Starts `python3 -m dbusmock ARGS` on this bus and waits until `name` answers.
  bool startMock(const std::string& args, const std::string& name) {
    // The mock's output is discarded. It inherits this bus through the environment variable, and
    // `gdbusFlag` tells it which bus type to use.
    mocks_.push_back(std::make_unique<Process>(std::vector<std::string>{
        "sh", "-c",
        "exec env " + envName() + "='" + address_ + "' /usr/bin/python3 -m dbusmock " + gdbusFlag() + " " + args +
            " >/dev/null 2>&1"}));
    // `gdbus wait` returns once `name` is owned on this bus; `timeout 20` turns a mock that never
    // registers into a failed run, and so into false.
    return run(command("timeout 20 gdbus wait " + gdbusFlag() + " " + name)).has_value();
  }

  // A shell command line run with this bus as its bus of that type.
  std::string command(const std::string& line) const { return "env " + envName() + "='" + address_ + "' " + line; }

 private:
  std::string type_;
  TempDir dir_;
  std::unique_ptr<Process> daemon_;
  // Declared after `daemon_`, so the mocks are destroyed before the bus they use; `dir_` is
  // declared before both and outlives them.
  std::vector<std::unique_ptr<Process>> mocks_;
  std::string address_;
};

}  // namespace LHTest
