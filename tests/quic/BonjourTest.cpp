// Bonjour on a real avahi-daemon: the daemon runs in a private network namespace (no mDNS leaves
// the machine, parallel runs cannot see each other) on a private system bus of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/Log.h"
#include "platform/linux/avahi/AvahiBonjour.h"
#include "support/PrivateAvahi.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

using namespace LHTest;
using namespace std::chrono_literals;

namespace {

class BonjourTest : public ::testing::Test {
 protected:
  // One private system bus for the whole process: libdbus reads the bus address only once.
  static void SetUpTestSuite() {
    if (auto why = PrivateAvahi::unavailable()) {
      skipReason = *why;
      return;
    }
    bus = new PrivateBus("system");
    address = bus->address();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }

  static void TearDownTestSuite() {
    delete bus;
    bus = nullptr;
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ASSERT_TRUE(bus && bus->ready()) << "the private bus did not start";
    LH::Log::setFile(dir / "host.log");
  }

  void TearDown() override {
    bonjour.reset();
    other.reset();
    avahi.reset();
    LH::Log::flush();
  }

  void startAvahi() {
    avahi = std::make_unique<PrivateAvahi>(address, "lhtest");
    ASSERT_TRUE(avahi->waitRunning(20s)) << avahi->log();
  }

  std::string browse() { return avahi ? avahi->browse() : std::string(); }

  bool browseFinds(const std::string& escapedName, uint16_t port) {
    return waitUntil([&] {
      std::string lines = browse();
      return lines.find(";" + escapedName + ";_lumenhaven._udp;local;") != std::string::npos &&
             lines.find(";" + std::to_string(port) + ";") != std::string::npos;
    }, 30s, 300ms);
  }

  static inline std::string skipReason, address;
  static inline PrivateBus* bus = nullptr;
  TempDir dir;
  TempHome home;
  std::unique_ptr<PrivateAvahi> avahi;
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
