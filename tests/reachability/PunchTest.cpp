/*
 * Checks how Punch builds its target list, how its Budget rations sends, and what it actually
 * sends over loopback. The pure tests feed fixed candidate tables to `Punch::targets` and timed
 * steps to `Punch::Budget::admit`. The socket tests bind receivers, call `Punch::punch` with the
 * fixture's listener socket, then drain each receiver until it falls silent. Every `PunchTest`
 * case first requires the shared `RealListener` to be listening. Tests that need fixed ports or
 * their own per-address share use ports or loopback addresses that no other test uses.
 */
#include <gtest/gtest.h>

#include <random>

#include "reachability/Punch.h"
#include "reachability/ReachFixture.h"
#include "reachability/UdpSocket.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// Reduces a target list to its ports, so the table cases compare only the ports.
std::vector<int64_t> ports(const std::vector<Candidate>& targets) {
  std::vector<int64_t> out;
  for (const auto& t : targets) out.push_back(t.port);
  return out;
}

TEST(PunchTargets, SpreadIPv4OnlyWithinTheCap) {
  const Candidate pub{"v4pub", "203.0.113.5", 40000}, v6{"v6", "2001:db8::1", 47800};
  // With spread 3, the IPv4 candidate at 40000 becomes 40000, 40001, 40002 and 40003 in that
  // order, while the v6 candidate stays a single target placed after them.
  EXPECT_EQ(Punch::targets({pub, v6}, 3),
            (std::vector<Candidate>{pub, {"v4pub", "203.0.113.5", 40001}, {"v4pub", "203.0.113.5", 40002},
                                    {"v4pub", "203.0.113.5", 40003}, v6}));
  struct Case {
    const char* name;
    int64_t port, spread;
    std::vector<int64_t> expected;
  };
  // Each case spreads one "stun" candidate. For example, 65534 with spread 3 yields only 65534 and
  // 65535 because no port above 65535 is produced, and INT64_MAX with spread INT64_MAX must not
  // wrap around when the spread is added.
  const Case cases[] = {
      {"never above 65535", 65534, 3, {65534, 65535}},
      {"at the top", 65535, 3, {65535}},
      {"above the top stays one target", 70000, 3, {70000}},
      {"spread 0", 5000, 0, {5000}},
      {"negative spread", 5000, -2, {5000}},
      {"negative port", -5, 2, {-5, -4, -3}},
      {"no overflow at the top", INT64_MAX, INT64_MAX, {INT64_MAX}},
  };
  // The case name is streamed into the failure message so that a failing row can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(ports(Punch::targets({{"stun", "198.51.100.7", c.port}}, c.spread)), c.expected) << c.name;
  // A huge spread is bounded by the cap.
  EXPECT_EQ(Punch::targets({{"stun", "198.51.100.7", INT64_MIN}}, INT64_MAX).size(), Punch::maxTargets);
  // An IPv6 candidate is never spread, whatever the spread value.
  EXPECT_EQ(ports(Punch::targets({v6}, 3)), std::vector<int64_t>{47800});
}

// Thirteen IPv4 candidates at spread 3 would give 13 × 4 = 52 targets, and the cap cuts this to
// 48.
TEST(PunchTargets, ManyCandidatesGiveFortyEightTargets) {
  std::vector<Candidate> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back({"v4pub", "203.0.113." + std::to_string(i), 1000});
  auto t = Punch::targets(thirteen, 3);
  ASSERT_EQ(t.size(), 48u);
  // 48 / 4 = 12 whole candidates fit, so the last target is the twelfth (".11") at 1000 + 3.
  EXPECT_EQ(t.back(), (Candidate{"v4pub", "203.0.113.11", 1003}));  // the 13th's four are dropped
  // Identical candidates are not merged: ten thousand copies still fill the cap of 48 instead of
  // collapsing to one target.
  std::vector<Candidate> many(10000, Candidate{"v6", "2001:db8::2", 1});
  EXPECT_EQ(Punch::targets(many, 3).size(), 48u);
}

// Each step asks for `count` sends to one address at 1000 + `at` seconds. The cases show one
// address getting 48 a second (16 steps of 3) and all addresses together getting 300 (6 × 48 + 4 ×
// 3).
TEST(PunchBudget, PerAddressAndInAllWithinAnySecond) {
  struct Step {
    const char* address;
    double at;
    size_t count;
    bool admitted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Builds `times` identical steps of 3 sends each, all expecting the same verdict.
  auto many = [](const char* address, double at, size_t times, bool admitted) {
    return std::vector<Step>(times, Step{address, at, 3, admitted});
  };
  auto join = [](std::vector<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Case two shows that the room comes back exactly one second later (refused at 0.99, admitted at
  // 1.0). Case three shows that 45 leaves room for 3, so a request for 6 is refused outright, not
  // partly admitted. In case four, address 8 is refused at 0.2 although it has sent nothing,
  // because the overall 300 is spent.
  std::vector<Case> cases = {
      {"sixteen targets of one address a second",
       join({many("198.51.100.1", 0, 16, true), many("198.51.100.1", 0.5, 1, false),
             many("198.51.100.2", 0.5, 1, true)})},
      {"a second later there is room again",
       join({many("198.51.100.1", 0, 16, true), many("198.51.100.1", 0.99, 1, false),
             many("198.51.100.1", 1.0, 16, true), many("198.51.100.1", 1.5, 1, false)})},
      {"a request too large for the rest is refused whole",
       {{"198.51.100.1", 0, 45, true}, {"198.51.100.1", 0, 6, false}, {"198.51.100.1", 0, 3, true}}},
      {"all addresses together", join({many("198.51.100.1", 0, 16, true), many("198.51.100.2", 0, 16, true),
                                       many("198.51.100.3", 0, 16, true), many("198.51.100.4", 0, 16, true),
                                       many("198.51.100.5", 0, 16, true), many("198.51.100.6", 0, 16, true),
                                       many("198.51.100.7", 0, 4, true), many("198.51.100.8", 0.2, 1, false),
                                       many("198.51.100.8", 1.0, 16, true)})},
  };
  for (const auto& c : cases) {
    // A fresh Budget for each case, so one case's spending never carries into the next.
    Punch::Budget budget;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // The step index is streamed into the message, so a failure names the exact step.
      EXPECT_EQ(budget.admit(s.address, 1000 + s.at, s.count), s.admitted) << c.name << ", step " << i;
    }
  }
}

// A block of consecutive free UDP ports on an address.
std::vector<std::unique_ptr<UdpSocket>> consecutive(const std::string& ip, int count) {
  // Picks a random base in 20000..29999 and binds `count` sockets upward from it. On the first
  // port that fails to bind, it starts over with a new base, giving up after 50 attempts with an
  // empty vector that callers assert against.
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto base = uint16_t(20000 + random() % 10000);
    std::vector<std::unique_ptr<UdpSocket>> block;
    for (int i = 0; i < count; ++i) {
      block.push_back(std::make_unique<UdpSocket>(ip, uint16_t(base + i)));
      if (!block.back()->bound()) break;
    }
    // Both checks are needed because the inner loop pushes the unbound socket before breaking, so
    // the size alone can reach `count` with a failed last port.
    if (block.size() == size_t(count) && block.back()->bound()) return block;
  }
  return {};
}

class PunchTest : public ::testing::Test {
 protected:
  // Every test here depends on the shared listener socket; without a successful listen the punches
  // would never leave.
  void SetUp() override { ASSERT_EQ(listener.listenError, std::nullopt); }

  // Everything a receiver gets until nothing more comes for a while (the last send is due at
  // 0.25 s; wait well past 0.4 s).
  static std::vector<UdpSocket::Datagram> drain(UdpSocket& s) {
    // Waits up to 5 s for the first datagram, which also absorbs start-up delay, and then only 800
    // ms for each later one.
    std::vector<UdpSocket::Datagram> got;
    while (auto d = s.receive(got.empty() ? 5000ms : 800ms)) got.push_back(*d);
    return got;
  }

  RealListener listener;
};

TEST_F(PunchTest, ThreePunchesFromTheListeningPortToEveryTarget) {
  // Four consecutive ports are needed because spread 3 turns the IPv4 candidate into its port and
  // the next three.
  auto v4 = consecutive("127.0.0.1", 4);
  ASSERT_EQ(v4.size(), 4u);
  UdpSocket v6("::1");
  ASSERT_TRUE(v6.bound());
  Punch::punch(listener.socket, {{"v4pub", "127.0.0.1", v4[0]->port()}, {"v6", "::1", v6.port()}}, 3);

  std::vector<UdpSocket*> receivers;
  for (auto& s : v4) receivers.push_back(s.get());
  receivers.push_back(&v6);
  for (auto* r : receivers) {
    auto got = drain(*r);
    // Each of the five targets (four spread IPv4 ports and the v6 one) must get exactly three
    // punches.
    ASSERT_EQ(got.size(), 3u) << r->port();
    for (const auto& d : got) {
      EXPECT_EQ(toString(d.bytes), "lh-punch");
      // Punches must leave from the listener's own port, which shows they go out through the
      // shared socket.
      EXPECT_EQ(d.port, listener.port());
      EXPECT_EQ(d.ip, r == &v6 ? "::1" : "127.0.0.1");
    }
    // 0, 0.12 and 0.25 s; timers never fire early (the slack covers the server queue's delay
    // of the first send).
    EXPECT_GE(got[1].arrival - got[0].arrival, 90ms);
    EXPECT_GE(got[2].arrival - got[0].arrival, 220ms);
  }
}

// One test for the fixed ports 1 and 65535, so no other test holds them meanwhile.
TEST_F(PunchTest, PortsAreClampedZeroGoesToOneAndNamesAreNeverLookedUp) {
  // `named` binds to an ephemeral port; only `low` and `high` need the fixed ports.
  UdpSocket low("127.0.0.1", 1), high("127.0.0.1", 65535), named;
  if (!low.bound() || !high.bound()) GTEST_SKIP() << "ports 1 and 65535 cannot be bound here";
  // Port 0 and a negative port (clamped to 0) both go to 1.
  Punch::punch(listener.socket,
               {{"stun", "127.0.0.1", 0}, {"stun", "127.0.0.1", -7}, {"stun", "127.0.0.1", 70000},
                {"v4pub", "localhost", named.port()}, {"v4pub", "127.0.0.1.", named.port()}},
               0);
  // Six = two candidates (port 0 and port -7, both ending at 1) × three punches each.
  EXPECT_EQ(drain(low).size(), 6u);
  // Three = one candidate at 70000, clamped to 65535, × three punches.
  EXPECT_EQ(drain(high).size(), 3u);
  // Neither "localhost" nor the trailing-dot "127.0.0.1." is a literal address, so nothing reaches
  // `named`.
  EXPECT_FALSE(named.receive(800ms));
}

// Calls that together ask for more than an address's share: the rest is not sent. Another
// loopback address than the other tests', so their punches keep their own share.
TEST_F(PunchTest, AnAddressGetsItsShareASecondAcrossCalls) {
  UdpSocket target("127.0.0.7");
  ASSERT_TRUE(target.bound());
  // Twenty identical targets at spread 0 ask for 20 × 3 = 60 sends to one address within a second.
  std::vector<Candidate> twenty(20, Candidate{"v4pub", "127.0.0.7", target.port()});
  Punch::punch(listener.socket, twenty, 0);
  // The same address written another way counts as the same.
  Punch::punch(listener.socket, {{"v4pub", "::ffff:127.0.0.7", target.port()}}, 0);
  // The extra call is written as an IPv4-mapped IPv6 address, yet only the per-address share in
  // total arrives, across both calls.
  EXPECT_EQ(drain(target).size(), Punch::maxPerAddressPerSecond);
}

TEST_F(PunchTest, NothingWithoutAListenerAndNothingForNoCandidates) {
  UdpSocket target;
  // A socket from `make()` that was never attached to a listener, a null socket, and an empty
  // candidate list must each send nothing.
  Punch::punch(ListenerSocket::make(), {{"v4pub", "127.0.0.1", target.port()}}, 3);
  Punch::punch(nullptr, {{"v4pub", "127.0.0.1", target.port()}}, 3);
  Punch::punch(listener.socket, {}, 3);
  EXPECT_FALSE(target.receive(800ms));
}

}  // namespace
