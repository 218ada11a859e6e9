/*
 * Builds a throwaway home, runtime folder and session bus for gnome-keyring in one of three modes.
 * The constructor goes in order: an Xvfb display (prompting only), a bus config that includes a
 * service folder, the bus, then the keyring daemon. It returns early, with `ready_` still false,
 * whenever a step times out. `run` prefixes any command with this bus's address, and `lockAll`
 * builds on it to lock every collection. `prompterAsked` reads the bus log for an activation of
 * the prompter. The destructor stops the keyring, then the bus, then the display.
 */
#include "support/PrivateKeyring.h"

#include <filesystem>

namespace LHTest {
namespace fs = std::filesystem;

namespace {

// `has_value` is how LHTest::run reports a command that succeeded.
bool onPath(const std::string& tool) { return LHTest::run("command -v " + tool + " >/dev/null").has_value(); }

// The prompter is checked by this fixed path and is only needed in prompting mode.
const char* prompter = "/usr/libexec/gcr-prompter";
const char* prompterName = "org.gnome.keyring.SystemPrompter";

}  // namespace

// The checks follow what each mode needs: absent needs only dbus-daemon, and prompting also needs
// the prompter and Xvfb.
std::optional<std::string> PrivateKeyring::unavailable(Mode mode) {
  if (!onPath("dbus-daemon")) return "dbus-daemon is not installed";
  if (mode == Mode::absent) return std::nullopt;
  if (!onPath("gnome-keyring-daemon")) return "gnome-keyring-daemon is not installed";
  if (mode == Mode::prompting && (!fs::exists(prompter) || !onPath("Xvfb")))
    return std::string(prompter) + " (gcr) or Xvfb is not installed";
  return std::nullopt;
}

PrivateKeyring::PrivateKeyring(Mode mode) {
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "run");
  fs::create_directories(dir_ / "services");
  // The runtime folder is restricted to its owner, since XDG_RUNTIME_DIR is expected to be private
  // to its user.
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  std::string home = (dir_ / "home").string();
  // This environment goes to the bus and to the keyring, and through the bus to any service it
  // starts.
  std::vector<std::string> env{"HOME=" + home, "XDG_DATA_HOME=" + home + "/.local/share",
                               "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};

  if (mode == Mode::prompting) {
    // The prompter's dialog goes to an X server of its own, never to the tests' shared one.
    display_ = std::make_unique<Process>(std::vector<std::string>{
        "sh", "-c",
        "exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>" + (dir_ / "display").string() +
            " 2>/dev/null"});
    // `-displayfd 3` makes Xvfb write its display number and a newline to the `display` file once
    // it is ready to accept clients.
    if (!waitUntil([&] { return readFile(dir_ / "display").find('\n') != std::string::npos; }, std::chrono::seconds(10)))
      return;
    std::string display = readFile(dir_ / "display");
    // Example: a file holding "12\n" gives DISPLAY=:12.
    env.push_back("DISPLAY=:" + display.substr(0, display.find('\n')));
    // This service file in the bus's service folder lets the bus start the prompter on first
    // demand, with DISPLAY from the bus's environment.
    writeFile(dir_ / "services" / (std::string(prompterName) + ".service"),
              "[D-BUS Service]\nName=" + std::string(prompterName) + "\nExec=" + prompter + "\n");
  }

  // The service folder is listed in every mode; it stays empty unless the prompter's file was
  // written.
  writeFile(dir_ / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path=" + (dir_ / "bus").string() +
                "</listen><auth>EXTERNAL</auth><servicedir>" + (dir_ / "services").string() +
                "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // The bus passes its environment on to what it starts; its log names every activation.
  bus_ = std::make_unique<Process>(
      std::vector<std::string>{"sh", "-c",
                               "exec dbus-daemon --config-file=" + (dir_ / "bus.conf").string() +
                                   " --nofork --nopidfile --print-address=3 3>" + (dir_ / "addr").string() + " 2>" +
                                   (dir_ / "bus.log").string()},
      env);
  // On timeout `address_` stays empty and `ready_` false.
  if (!waitUntil([&] { return readFile(dir_ / "addr").find('\n') != std::string::npos; }, std::chrono::seconds(10)))
    return;
  address_ = readFile(dir_ / "addr");
  address_ = address_.substr(0, address_.find('\n'));
  // Absent mode wants the bus alone, so it is ready as soon as the address is known.
  if (mode == Mode::absent) {
    ready_ = true;
    return;
  }

  // The keyring daemon needs the bus address to register org.freedesktop.secrets there.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  // --unlock reads the login keyring's password from standard input and makes that keyring the
  // default; without it there is no keyring until someone answers the prompter.
  std::string input = mode == Mode::unlocked ? (dir_ / "password").string() : "/dev/null";
  // Only unlocked mode writes a password; prompting reads /dev/null, so no keyring exists until
  // the prompter is answered.
  if (mode == Mode::unlocked) writeFile(dir_ / "password", "test-password");
  // exec without a pipeline, so the pid we stop is the daemon's own.
  keyring_ = std::make_unique<Process>(
      std::vector<std::string>{"sh", "-c",
                               std::string("exec gnome-keyring-daemon --foreground ") +
                                   (mode == Mode::unlocked ? "--unlock " : "") + "--components=secrets <" + input +
                                   " >/dev/null 2>&1"},
      env);
  // This is the member `run`, so the wait targets this bus; the fixture is ready once the secrets
  // service is owned there, within 20 s.
  ready_ = run("timeout 20 gdbus wait --session org.freedesktop.secrets").has_value();
}

// The keyring stops first, then the bus and last the X server, so nothing outlives its bus or
// display; the temporary folder goes after all three.
PrivateKeyring::~PrivateKeyring() {
  keyring_.reset();
  // The prompter the bus may have started ends with the bus.
  bus_.reset();
  display_.reset();
}

// Ends the keyring daemon alone, leaving the bus up, so clients see the secrets service vanish.
void PrivateKeyring::stopKeyring() { keyring_.reset(); }

std::optional<std::string> PrivateKeyring::run(const std::string& line) const {
  // The command's stderr is dropped; a failure comes back as no value.
  return LHTest::run("env DBUS_SESSION_BUS_ADDRESS='" + address_ + "' " + line + " 2>/dev/null");
}

bool PrivateKeyring::lockAll() const {
  auto paths = run("timeout 20 gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets -m "
                   "org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Service Collections");
  if (!paths) return false;
  // "(<[objectpath '/org/.../login', ...]>,)" -> the array as Lock takes it.
  auto open = paths->find('['), close = paths->rfind(']');
  if (open == std::string::npos || close == std::string::npos) return false;
  std::string list = paths->substr(open, close - open + 1);
  // The array is double-quoted so the shell passes it as one argument; the result only says
  // whether the call returned, not what Lock replied.
  return run("timeout 20 gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets -m "
             "org.freedesktop.Secret.Service.Lock \"" + list + "\"")
      .has_value();
}

bool PrivateKeyring::prompterAsked() const {
  // The bus log names each activation it performs, so the prompter's bus name appears there once
  // the bus was asked to start it.
  return readFile(dir_ / "bus.log").find(prompterName) != std::string::npos;
}

}  // namespace LHTest
