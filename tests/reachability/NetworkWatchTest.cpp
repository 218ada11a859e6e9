// The network watch on the kernel's own rtnetlink notifications, in a network namespace of the
// test's own: what an address, a link or a route change does there is all the watch can see.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/linux/NetlinkNetworkWatch.h"
#include "reachability/UdpSocket.h"
#include "support/TestSupport.h"
#include "support/UpnpLab.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

class NetworkWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = UpnpLab::unavailable()) GTEST_SKIP() << *why;
    freshNamespace();
  }

  // A namespace whose links get no automatic IPv6 link-local address: its duplicate address
  // detection would end, and be reported, seconds after the set-up.
  void freshNamespace() {
    ns = std::make_unique<NetNamespace>();
    ASSERT_TRUE(ns->made());
    inNamespace("sysctl -qw net.ipv6.conf.default.addr_gen_mode=1");
  }

  // Runs a set-up or change command in the namespace; fails the test when it fails.
  void inNamespace(const std::string& command) {
    ASSERT_TRUE(ns->run("{ " + command + "; } 2>&1 >/dev/null")) << command;
  }

  // The watch made inside the namespace (its socket belongs there), counting its calls; with
  // `links`, the one of links and addresses only.
  void watch(bool links = false) {
    ns->inside([&] {
      NetlinkNetworkWatch network;
      auto count = [this] { ++calls; };
      handle = links ? network.watchLinks(count) : network.watch(count);
    });
    ASSERT_TRUE(handle);
  }

  TempDir dir;
  std::unique_ptr<NetNamespace> ns;
  std::atomic<int> calls{0};
  std::shared_ptr<void> handle;
};

TEST_F(NetworkWatchTest, EachKindOfChangeIsReported) {
  struct Case {
    const char* name;
    std::string before;  // the namespace's state when the watch starts
    std::string change;
  };
  const char* const pair = "ip link add w0 type veth peer name w1";
  const std::string up = std::string(pair) + " && ip link set w1 up && ip link set w0 up";
  const std::string withAddress = up + " && ip addr add 10.20.0.1/24 dev w0";
  const Case cases[] = {
      {"IPv4 address added", up, "ip addr add 10.20.0.1/24 dev w0"},
      {"IPv6 address added", up, "ip -6 addr add 2001:db8:20::1/64 dev w0 nodad"},
      {"address removed", withAddress, "ip addr del 10.20.0.1/24 dev w0"},
      {"link up", pair, "ip link set w0 up"},
      {"link down", up, "ip link set w0 down"},
      {"link added", "true", pair},
      {"IPv4 route added", withAddress, "ip route add 10.30.0.0/16 via 10.20.0.2"},
      {"IPv6 route added", withAddress + " && ip -6 addr add 2001:db8:20::1/64 dev w0 nodad",
       "ip -6 route add 2001:db8:30::/48 dev w0"},
      {"default route added", withAddress, "ip route add default via 10.20.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshNamespace();
    inNamespace(c.before);
    calls = 0;
    watch();
    inNamespace(c.change);
    EXPECT_TRUE(waitUntil([&] { return calls > 0; }, 10s));
    // One change is one call, however many notifications the kernel sent for it.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(calls, 1);
    handle.reset();
  }
}

// A link coming up with its addresses and routes, as a network that was joined: one call once
// the burst is over, not one per notification.
TEST_F(NetworkWatchTest, ABurstOfNotificationsIsOneCall) {
  watch();
  writeFile(dir.path() / "joined",
            "link add w0 type veth peer name w1\n"
            "link set w1 up\n"
            "link set w0 up\n"
            "addr add 10.80.0.2/24 dev w0\n"
            "addr add 10.80.0.3/24 dev w0\n"
            "addr add 2001:db8:80::2/64 dev w0 nodad\n"
            "route add default via 10.80.0.1\n"
            "route add ::/0 via 2001:db8:80::1\n");
  inNamespace("ip -batch " + (dir.path() / "joined").string());
  ASSERT_TRUE(waitUntil([&] { return calls > 0; }, 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls, 1);
}

TEST_F(NetworkWatchTest, AQuietNetworkCallsNothing) {
  inNamespace("ip link set lo up && ip link add w0 type veth peer name w1 && ip link set w0 up && ip link set w1 up"
              " && ip addr add 10.70.0.1/24 dev w0 && ip addr add 10.70.0.2/32 dev w1");
  // Link set-up may still be settling (carrier, IPv6 link-local addresses): let it finish first.
  std::this_thread::sleep_for(3s);
  watch();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(calls, 0);
  // Traffic is no change.
  ns->inside([] {
    UdpSocket socket("0.0.0.0");
    for (int i = 0; i < 5; ++i) socket.sendTo("10.70.0.2", 9, toBytes("traffic"));
  });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(calls, 0);
}

TEST_F(NetworkWatchTest, AChangeInAnotherNamespaceIsNotSeen) {
  watch();
  NetNamespace other;
  ASSERT_TRUE(other.made());
  ASSERT_TRUE(other.run("ip link set lo up && ip link add w0 type veth peer name w1 && ip addr add 10.40.0.1/24 dev w0"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(calls, 0);
}

TEST_F(NetworkWatchTest, DestructionEndsTheWatchPromptlyAndCallsNoMore) {
  std::atomic<bool> gone{false};
  std::atomic<int> late{0};
  ns->inside([&] {
    handle = NetlinkNetworkWatch().watch([&] {
      ++calls;
      if (gone) ++late;
    });
  });
  ASSERT_TRUE(handle);
  inNamespace("ip link add w0 type veth peer name w1");
  ASSERT_TRUE(waitUntil([&] { return calls > 0; }, 10s));
  // Destroyed from another thread, most likely with a change still settling: it comes back, and
  // nothing is reported once it has.
  inNamespace("ip link set w0 up");
  auto destroyed = std::async(std::launch::async, [&, h = std::move(handle)]() mutable {
    h.reset();
    gone = true;
  });
  ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  inNamespace("ip addr add 10.50.0.1/24 dev w0");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(late, 0);
}

// Changes that never go quiet are still reported while they last, not only once they end.
TEST_F(NetworkWatchTest, ChangesThatGoOnAreReportedWhileTheyLast) {
  inNamespace("ip link add w0 type veth peer name w1 && ip link set w1 up && ip link set w0 up");
  watch();
  inNamespace("for i in $(seq 1 50); do ip addr add 10.90.$i.1/24 dev w0; sleep 0.1; done");
  EXPECT_GE(calls, 2);
}

// What a request in flight depends on: links and addresses, each told without waiting for the
// burst to settle; routes are not told.
TEST_F(NetworkWatchTest, TheLinkWatchTellsLinksAndAddressesButNoRoutes) {
  struct Case {
    const char* name;
    std::string before;
    std::string change;
    bool told;
  };
  const char* const pair = "ip link add w0 type veth peer name w1";
  const std::string up = std::string(pair) + " && ip link set w1 up && ip link set w0 up";
  const std::string withAddress = up + " && ip addr add 10.20.0.1/24 dev w0";
  const Case cases[] = {
      {"link added", "true", pair, true},
      {"link down", up, "ip link set w0 down", true},
      {"IPv4 address added", up, "ip addr add 10.20.0.1/24 dev w0", true},
      {"IPv6 address added", up, "ip -6 addr add 2001:db8:20::1/64 dev w0 nodad", true},
      {"address removed", withAddress, "ip addr del 10.20.0.1/24 dev w0", true},
      {"IPv4 route added", withAddress, "ip route add 10.30.0.0/16 via 10.20.0.2", false},
      {"default route added", withAddress, "ip route add default via 10.20.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshNamespace();
    inNamespace(c.before);
    calls = 0;
    watch(true);
    inNamespace(c.change);
    if (c.told) {
      EXPECT_TRUE(waitUntil([&] { return calls > 0; }, 10s));
    } else {
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(calls, 0);
    }
    handle.reset();
  }
}

TEST_F(NetworkWatchTest, TheLinkWatchTellsEachChangeOfABurstThatGoesOn) {
  inNamespace("ip link add w0 type veth peer name w1 && ip link set w1 up && ip link set w0 up");
  watch(true);
  // Twenty changes a tenth of a second apart: the settled watch would make about two calls.
  inNamespace("for i in $(seq 1 20); do ip addr add 10.95.$i.1/24 dev w0; sleep 0.1; done");
  EXPECT_TRUE(waitUntil([&] { return calls >= 10; }, 10s)) << calls;
}

TEST_F(NetworkWatchTest, ABurstOfChangesKeepsTheWatchAlive) {
  watch();
  // Far more notifications than one read takes, some perhaps lost to a full socket buffer:
  // either way changes are reported and the watch still sees the next one.
  std::string many = "ip link add w0 type veth peer name w1 && ip link set w0 up";
  for (int i = 1; i <= 200; ++i) many += " && ip addr add 10.60." + std::to_string(i) + ".1/24 dev w0";
  inNamespace(many);
  ASSERT_TRUE(waitUntil([&] { return calls > 0; }, 10s));
  std::this_thread::sleep_for(500ms);
  int before = calls;
  inNamespace("ip link set w0 down");
  EXPECT_TRUE(waitUntil([&] { return calls > before; }, 10s));
}

}  // namespace
