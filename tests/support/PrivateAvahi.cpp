/*
 * Runs avahi-daemon inside a network and mount namespace of its own that holds only loopback,
 * registered on a caller's private system bus, and talks to it only through that bus.
 * `unavailable` checks for the tools and for namespace support before anything is built. The
 * constructor writes the daemon's config into the temporary folder and launches it at once.
 * `waitRunning` then polls the daemon's state over D-Bus, and `browse` lists the resolved
 * `_lumenhaven._udp` services. The daemon lives until `stop` or the object's end.
 */
#include "support/PrivateAvahi.h"

namespace LHTest {

std::optional<std::string> PrivateAvahi::unavailable() {
  // The three checks are joined with &&, so any one missing tool makes the whole command fail.
  if (!run("command -v avahi-daemon && command -v avahi-browse && command -v dbus-daemon"))
    return "avahi-daemon, avahi-browse or dbus-daemon is not installed";
  // A trial `unshare` with the same flags as the constructor's, running `true`, proves the
  // namespace can be made before any daemon is started.
  if (!run("unshare --net --mount --propagation private true 2>/dev/null"))
    return "cannot make a private network namespace here (needs root or user namespaces)";
  return std::nullopt;
}

// The config keeps avahi to IPv4 on `lo`, without wide-area or extra records. Inside the new
// namespace `lo` starts down, so the shell brings it up with multicast before exec, and mounts a
// tmpfs on /run so the daemon's runtime files stay private.
PrivateAvahi::PrivateAvahi(std::string busAddress, const std::string& hostName) : address_(std::move(busAddress)) {
  writeFile(dir_ / "avahi.conf", "[server]\nhost-name=" + hostName +
                                     "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                                     "[wide-area]\nenable-wide-area=no\n"
                                     "[publish]\npublish-addresses=yes\npublish-hinfo=no\npublish-workstation=no\n"
                                     "publish-domain=no\npublish-resolv-conf-dns-servers=no\n"
                                     "publish-aaaa-on-ipv4=no\npublish-a-on-ipv6=no\n");
  // Without addresses published, resolving a service times out: keep publish-addresses on.
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{"unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
                               "ip link set lo up && ip link set lo multicast on && mount -t tmpfs tmpfs /run && "
                               "exec avahi-daemon -f " + (dir_ / "avahi.conf").string() +
                                   " --no-drop-root --no-chroot --no-rlimits --no-proc-title 2>" +
                                   (dir_ / "avahi.log").string()},
      std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
}

bool PrivateAvahi::waitRunning(std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        // The address prefix sends gdbus to the private bus; a failed call, such as before the
        // daemon registers, yields no value.
        auto state = run("DBUS_SYSTEM_BUS_ADDRESS=" + address_ +
                         " gdbus call --system -d org.freedesktop.Avahi -o / -m org.freedesktop.Avahi.Server.GetState "
                         "2>/dev/null");
        // Avahi reports state 2 for a running server; polled every 100 ms until `timeout`.
        return state && state->find("(2,)") != std::string::npos;
      },
      timeout, std::chrono::milliseconds(100));
}

std::string PrivateAvahi::browse() const {
  // -r resolves, -p prints parsable lines, and -t ends after the current cache is dumped; `timeout
  // 10` caps a hung browse, and failure gives an empty string.
  return run("DBUS_SYSTEM_BUS_ADDRESS=" + address_ + " timeout 10 avahi-browse -rpt _lumenhaven._udp 2>/dev/null")
      .value_or("");
}

}  // namespace LHTest
