/*
 * Checks how computerName and hostDisplayName choose a name: the pretty name from a mock hostname1
 * service on a private system bus, the kernel host name when that name is empty or the service or
 * bus is missing, and a text "demoHostName" setting ahead of both. Each test starts with that
 * setting removed and the system bus variable saved. TearDown puts the variable back afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "support/PrivateBus.h"
#include "base/Settings.h"
#include "platform/HostName.h"
#include "support/TestSupport.h"

using namespace LH;

namespace {

LHTest::TempHome gHome;

std::string systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zero-filled and gethostname is given one byte less than its size, so the result
  // stays terminated even when the name fills the buffer.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

class HostNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::shared().remove("demoHostName");
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Keeps unset apart from set-to-empty, so TearDown can unset the variable instead of leaving
    // it empty.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  // hostname1 on a private system bus with the given pretty name.
  void serveHostname1(LHTest::PrivateBus& bus, const std::string& pretty) {
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.startMock("org.freedesktop.hostname1 /org/freedesktop/hostname1 org.freedesktop.hostname1",
                              "org.freedesktop.hostname1"));
    // The property value is GVariant text: the name in single quotes, boxed as a variant, added
    // after the mock owns the name.
    ASSERT_TRUE(LHTest::run(bus.command(
        "gdbus call --system -d org.freedesktop.hostname1 -o /org/freedesktop/hostname1 -m "
        "org.freedesktop.DBus.Mock.AddProperty org.freedesktop.hostname1 PrettyHostname \"<'" + pretty + "'>\" >/dev/null")));
    // Pointed at the bus only once the mock answers, so the lookups in the test reach it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  }
  std::optional<std::string> saved_;
};

TEST_F(HostNameTest, PrettyHostnameFromHostname1) {
  LHTest::PrivateBus bus("system");
  serveHostname1(bus, "Studio 書斎");
  EXPECT_EQ(computerName(), "Studio 書斎");
  EXPECT_EQ(hostDisplayName(), "Studio 書斎");
}

TEST_F(HostNameTest, EmptyPrettyNameOrNoServiceFallsBackToTheHostName) {
  LHTest::PrivateBus bus("system");
  serveHostname1(bus, "");
  EXPECT_EQ(computerName(), systemHostName());

  // A second fallback: a live bus on which nobody owns hostname1. The third is an address with no
  // socket behind it.
  LHTest::PrivateBus bare("system");
  ASSERT_TRUE(bare.ready());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bare.address().c_str(), 1);
  EXPECT_EQ(computerName(), systemHostName());

  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_EQ(computerName(), systemHostName());
}

TEST_F(HostNameTest, DemoHostNameSettingWins) {
  Settings::shared().set("demoHostName", "Demo Mac");
  EXPECT_EQ(hostDisplayName(), "Demo Mac");
  // With the integer ignored and the bus unreachable, the display name drops to the kernel host
  // name.
  Settings::shared().set("demoHostName", 7);  // not a text: ignored
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_EQ(hostDisplayName(), systemHostName());
}

}  // namespace
