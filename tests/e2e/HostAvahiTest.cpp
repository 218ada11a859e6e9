// ctest-lock: logind
// ctest-lock: notify
// The real host announces itself through avahi-daemon. The daemon runs in a private network
// namespace on a private system bus; the host reaches it over that bus, so it can run outside.
#include <gtest/gtest.h>

#include "support/HostProcess.h"

using namespace LHTest;
using namespace std::chrono_literals;

namespace {

const char* busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

const char* avahiConfig = R"([server]
host-name=lhe2e
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-resolv-conf-dns-servers=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
)";

TEST(HostAvahiTest, AvahiBrowseFindsTheHostWithItsPort) {
  if (!run("command -v avahi-daemon && command -v avahi-browse && command -v dbus-daemon"))
    GTEST_SKIP() << "avahi-daemon, avahi-browse or dbus-daemon is not installed";
  if (!run("unshare --net --mount --propagation private true 2>/dev/null"))
    GTEST_SKIP() << "cannot make a private network namespace here";
  TempDir dir;
  std::string config = busConfig;
  config.replace(config.find("DIR"), 3, dir.path().string());
  writeFile(dir / "bus.conf", config);
  writeFile(dir / "avahi.conf", avahiConfig);
  Process bus({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"});
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(dir / "bus"); }, 20s));
  const std::string address = "unix:path=" + (dir / "bus").string();
  Process avahi({"unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
                 "ip link set lo up && ip link set lo multicast on && mount -t tmpfs tmpfs /run && "
                 "exec avahi-daemon -f " + (dir / "avahi.conf").string() +
                     " --no-drop-root --no-chroot --no-rlimits --no-proc-title 2>" + (dir / "avahi.log").string()},
                {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
  ASSERT_TRUE(waitUntil([&] {
    auto state = run("DBUS_SYSTEM_BUS_ADDRESS=" + address +
                     " gdbus call --system -d org.freedesktop.Avahi -o / -m org.freedesktop.Avahi.Server.GetState 2>/dev/null");
    return state && state->find("(2,)") != std::string::npos;
  }, 30s, 100ms)) << readFile(dir / "avahi.log");

  HostProcess host({{"demoHostName", "lh-e2e-host"}}, {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
  auto error = host.start();
  ASSERT_FALSE(error) << *error;
  std::string lines;
  EXPECT_TRUE(waitUntil([&] {
    lines = run("DBUS_SYSTEM_BUS_ADDRESS=" + address + " timeout 10 avahi-browse -rpt _lumenhaven._udp 2>/dev/null")
                .value_or("");
    return lines.find(";lh-e2e-host;_lumenhaven._udp;local;") != std::string::npos &&
           lines.find(";" + std::to_string(host.port()) + ";") != std::string::npos;
  }, 60s, 300ms)) << lines << "\n" << host.log();
  EXPECT_EQ(host.stop(), 0) << host.output();
}

}  // namespace
