// ctest-lock: logind
// ctest-lock: notify
// The real host announces itself through avahi-daemon. The daemon runs in a private network
// namespace on a private system bus; the host reaches it over that bus, so it can run outside.
#include <gtest/gtest.h>

#include "support/HostProcess.h"
#include "support/PrivateAvahi.h"
#include "support/PrivateBus.h"

using namespace LHTest;
using namespace std::chrono_literals;

namespace {

TEST(HostAvahiTest, AvahiBrowseFindsTheHostWithItsPort) {
  if (auto why = PrivateAvahi::unavailable()) GTEST_SKIP() << *why;
  PrivateBus bus("system");
  ASSERT_TRUE(bus.ready());
  const std::string address = bus.address();
  PrivateAvahi avahi(address, "lhe2e");
  ASSERT_TRUE(avahi.waitRunning()) << avahi.log();

  HostProcess host({{"demoHostName", "lh-e2e-host"}}, {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
  auto error = host.start();
  ASSERT_FALSE(error) << *error;
  std::string lines;
  EXPECT_TRUE(waitUntil([&] {
    lines = avahi.browse();
    return lines.find(";lh-e2e-host;_lumenhaven._udp;local;") != std::string::npos &&
           lines.find(";" + std::to_string(host.port()) + ";") != std::string::npos;
  }, 60s, 300ms)) << lines << "\n" << host.log();
  EXPECT_EQ(host.stop(), 0) << host.output();
}

}  // namespace
