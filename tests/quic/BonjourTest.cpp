// Bonjour on a real avahi-daemon: the daemon runs in a private network namespace (no mDNS leaves
// the machine, parallel runs cannot see each other) on a private system bus of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/Log.h"
#include "platform/linux/avahi/AvahiBonjour.h"
#include "support/TestSupport.h"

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
host-name=lhtest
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

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class BonjourTest : public ::testing::Test {
 protected:
  // One private system bus for the whole process: libdbus reads the bus address only once.
  static void SetUpTestSuite() {
    if (!run("command -v avahi-daemon && command -v avahi-browse && command -v dbus-daemon")) {
      skipReason = "avahi-daemon, avahi-browse or dbus-daemon is not installed";
      return;
    }
    if (!run("unshare --net --mount --propagation private true 2>/dev/null")) {
      skipReason = "cannot make a private network namespace here (needs root or user namespaces)";
      return;
    }
    busDir = new TempDir;
    writeFile(*busDir / "bus.conf", replaceAll(busConfig, "DIR", busDir->path().string()));
    bus = new Process({"dbus-daemon", "--config-file=" + (*busDir / "bus.conf").string(), "--nofork", "--nopidfile"});
    waitUntil([&] { return std::filesystem::exists(*busDir / "bus"); }, 10s);
    address = "unix:path=" + (*busDir / "bus").string();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }

  static void TearDownTestSuite() {
    delete bus;
    delete busDir;
    bus = nullptr;
    busDir = nullptr;
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ASSERT_TRUE(std::filesystem::exists(*busDir / "bus")) << "the private bus did not start";
    LH::Log::setFile(dir / "host.log");
    writeFile(dir / "avahi.conf", avahiConfig);
  }

  void TearDown() override {
    bonjour.reset();
    other.reset();
    avahi.reset();
    LH::Log::flush();
  }

  void startAvahi() {
    avahi = std::make_unique<Process>(
        std::vector<std::string>{"unshare", "--net", "--mount", "--propagation", "private", "sh", "-c",
                                 "ip link set lo up && ip link set lo multicast on && mount -t tmpfs tmpfs /run && "
                                 "exec avahi-daemon -f " + (dir / "avahi.conf").string() +
                                     " --no-drop-root --no-chroot --no-rlimits --no-proc-title 2>" +
                                     (dir / "avahi.log").string()},
        std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + address});
    ASSERT_TRUE(waitUntil([&] {
      auto state = run("DBUS_SYSTEM_BUS_ADDRESS=" + address +
                       " gdbus call --system -d org.freedesktop.Avahi -o / -m org.freedesktop.Avahi.Server.GetState 2>/dev/null");
      return state && state->find("(2,)") != std::string::npos;
    }, 20s, 100ms)) << readFile(dir / "avahi.log");
  }

  // The resolved lines of avahi-browse, e.g. "=;lo;IPv4;NAME;_lumenhaven._udp;local;HOST;127.0.0.1;PORT;".
  std::string browse() {
    return run("DBUS_SYSTEM_BUS_ADDRESS=" + address + " timeout 10 avahi-browse -rpt _lumenhaven._udp 2>/dev/null")
        .value_or("");
  }

  bool browseFinds(const std::string& escapedName, uint16_t port) {
    return waitUntil([&] {
      std::string lines = browse();
      return lines.find(";" + escapedName + ";_lumenhaven._udp;local;") != std::string::npos &&
             lines.find(";" + std::to_string(port) + ";") != std::string::npos;
    }, 30s, 300ms);
  }

  static inline std::string skipReason, address;
  static inline TempDir* busDir = nullptr;
  static inline Process* bus = nullptr;
  TempDir dir;
  TempHome home;
  std::unique_ptr<Process> avahi;
  std::unique_ptr<LH::AvahiBonjour> bonjour, other;
};

}  // namespace

TEST_F(BonjourTest, AdvertisesTheNameAndPortAndRenamesOnCollision) {
  startAvahi();
  bonjour = std::make_unique<LH::AvahiBonjour>();
  bonjour->publish("Lumenhaven Test Host", 47811);
  EXPECT_TRUE(browseFinds("Lumenhaven\\032Test\\032Host", 47811)) << browse();
  EXPECT_TRUE(waitUntil([&] { return bonjour->established(); }));

  other = std::make_unique<LH::AvahiBonjour>();
  other->publish("Lumenhaven Test Host", 47812);
  ASSERT_TRUE(waitUntil([&] { return other->established(); }, 20s));
  EXPECT_EQ(other->currentName(), "Lumenhaven Test Host #2");
  EXPECT_TRUE(browseFinds("Lumenhaven\\032Test\\032Host\\032\\0352", 47812)) << browse();

  bonjour->stop();
  EXPECT_TRUE(waitUntil([&] { return browse().find(";47811;") == std::string::npos; }, 20s, 500ms));
}

TEST_F(BonjourTest, WaitsForAMissingDaemonAndComesBackAfterARestart) {
  bonjour = std::make_unique<LH::AvahiBonjour>();
  bonjour->publish("Lumenhaven Late", 47813);  // no daemon yet: must not block or fail
  std::this_thread::sleep_for(300ms);
  startAvahi();
  EXPECT_TRUE(browseFinds("Lumenhaven\\032Late", 47813)) << browse();

  avahi.reset();  // the daemon goes away...
  ASSERT_TRUE(waitUntil([&] { return !bonjour->established(); }, 10s));
  startAvahi();  // ...and comes back: the service is registered again
  EXPECT_TRUE(browseFinds("Lumenhaven\\032Late", 47813)) << browse();

  LH::Log::flush();
  std::string log = readFile(dir / "host.log");
  size_t absent = 0;
  for (size_t at = log.find("avahi-daemon に届かない"); at != std::string::npos; at = log.find("avahi-daemon に届かない", at + 1))
    ++absent;
  EXPECT_EQ(absent, 2u) << log;  // once per outage, not once per retry
}
