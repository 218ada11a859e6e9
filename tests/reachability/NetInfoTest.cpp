/*
 * Checks which addresses and interfaces NetInfo offers as local candidates, first through its
 * string and name rules, then end to end inside fresh network namespaces. For the namespace tests,
 * candidatesIn writes a shell script that builds interfaces and then re-executes this test binary
 * with LH_NETINFO_CHILD_PORT set. The static initialiser namespaceChild sees that variable, prints
 * the candidate list as one JSON line and exits before any test runs. The parent then parses that
 * line back into Candidates.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "reachability/NetInfo.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;

namespace {

// Run again inside a network namespace that a test made: print the candidates and end before
// any test runs.
const bool namespaceChild = [] {
  // Set only in the re-executed child, so an ordinary test run returns false here and goes on to
  // the tests.
  const char* port = getenv("LH_NETINFO_CHILD_PORT");
  if (!port) return false;
  Json list = Json::array();
  for (const auto& c : NetInfo::localCandidates(uint16_t(std::atoi(port)))) list.push_back(c.toJson());
  std::cout << "candidates: " << list.dump() << std::endl;
  // _exit ends the child straight away, so gtest's main never runs any test inside the namespace.
  _exit(0);
}();

// The table pins down how lax the rule is, not only the true private ranges: stray dots, letters
// and a leading plus still pass, while minus signs, spaces, short or overlong forms and IPv6 do
// not.
TEST(NetInfoRules, PrivateIPv4AsLaxAsTheRule) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},       {"172.16.0.1", true},     {"172.31.255.255", true}, {"192.168.1.1", true},
      {"172.15.0.1", false},    {"172.32.0.1", false},    {"192.169.0.1", false},   {"169.254.1.1", false},
      {"100.64.0.1", false},    {"8.8.8.8", false},       {"11.0.0.1", false},      {"10.0.0", false},
      {"10.0.0.1.5", false},    {"10..0.0.1", true},      {".10.0.0.1.", true},     {"10.x.0.0.1", true},
      {"+10.0.0.1", true},      {"-10.0.0.1", false},     {"10.+0.-0.1", true},     {"10.+-0.0.1", false},
      {"10.--0.0.1", false},    {"10. 0.0.1", false},     {"", false},              {"...", false},
      {"fd00::1", false},       {"10.0.0.99999999999999999999", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(NetInfo::isPrivateIPv4(text), expected) << text;
}

TEST(NetInfoRules, VirtualAndPeerToPeerLinksAreLeftOut) {
  for (const char* name : {"utun3", "ipsec0", "awdl0", "llw0", "bridge100", "tun0", "tap1", "wg0", "veth12ab",
                           "docker0", "br-1f2e", "virbr0"})
    EXPECT_TRUE(NetInfo::skippedInterface(name)) << name;
  for (const char* name : {"eth0", "enp3s0", "wlan0", "wlp2s0", "br0", "bond0", "lan0"})
    EXPECT_FALSE(NetInfo::skippedInterface(name)) << name;
}

// Runs the interface set-up in a fresh network namespace, then this program's candidate list
// for port 4242 there.
std::optional<std::vector<Candidate>> candidatesIn(const std::string& setup) {
  TempDir dir;
  auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  // set -e stops the script at the first failing set-up command, so the binary is never started
  // and no "candidates: " line appears.
  writeFile(dir / "setup.sh", "set -e\n" + setup + "\nLH_NETINFO_CHILD_PORT=4242 exec '" + self + "'\n");
  // unshare --net gives the script an empty namespace, and 2>&1 folds the child's errors into the
  // captured output.
  auto out = run("unshare --net sh " + (dir / "setup.sh").string() + " 2>&1");
  if (!out) return std::nullopt;
  auto at = out->find("candidates: ");
  // A missing marker, for example when set-up failed, reads as no result rather than as an empty
  // list.
  if (at == std::string::npos) return std::nullopt;
  std::vector<Candidate> list;
  // 12 is the length of "candidates: ". If the output is "candidates: []\n" at 0, this gives
  // substr(12, 2), which is "[]".
  for (const auto& j : Json::parse(out->substr(at + 12, out->find('\n', at) - at - 12)))
    list.push_back(*Candidate::fromJson(j));
  return list;
}

class NetInfoNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Namespaces usually need privileges, so the fixture skips instead of failing where unshare
    // cannot make one.
    if (!run("unshare --net true 2>/dev/null")) GTEST_SKIP() << "cannot make a network namespace here";
  }
};

TEST_F(NetInfoNamespace, PrivateIPv4AndGlobalIPv6OfUpInterfacesOnly) {
  auto list = candidatesIn(R"(
ip link set lo up
ip addr add 10.77.0.1/32 dev lo
ip link add br0 type bridge
ip link add lan0 type veth peer name lan1
ip link add down0 type veth peer name down1
ip link add utun3 type veth peer name tap0
ip link add wg0 type veth peer name veth7
ip link add tun0 type veth peer name ipsec0
ip link add awdl0 type veth peer name llw0
for b in bridge100 docker0 br-abc virbr0; do ip link add $b type bridge; done
for l in br0 lan0 lan1 utun3 tap0 wg0 veth7 tun0 ipsec0 awdl0 llw0 bridge100 docker0 br-abc virbr0; do
  ip link set $l up
done
ip addr add 192.168.1.10/24 dev br0
ip -6 addr add 2001:db8:0:0:0:0:0:5/64 dev br0 nodad
ip -6 addr add 3fff::7/64 dev br0 nodad
ip -6 addr add fc00::1/64 dev br0 nodad
ip -6 addr add fe80::1/64 dev br0 nodad
ip addr add 10.0.0.2/24 dev lan0
for a in 169.254.3.3/16 100.64.1.1/10 203.0.113.7/24 172.32.0.1/16 172.15.0.1/16; do ip addr add $a dev lan0; done
ip addr add 172.31.0.9/16 dev lan1
ip addr add 192.168.1.10/32 dev lan1
ip addr add 10.50.0.1/24 dev down0
n=60
for l in utun3 tap0 wg0 veth7 tun0 ipsec0 awdl0 llw0; do ip addr add 10.$n.0.1/24 dev $l; n=$((n+1)); done
ip addr add 192.168.100.1/24 dev bridge100
ip addr add 172.17.0.1/16 dev docker0
ip addr add 172.18.0.1/16 dev br-abc
ip addr add 192.168.122.1/24 dev virbr0
)");
  ASSERT_TRUE(list);
  std::vector<Candidate> expected{{"lan", "192.168.1.10", 4242}, {"lan", "172.31.0.9", 4242},
                                  {"lan", "10.0.0.2", 4242},     {"v6", "2001:db8::5", 4242},
                                  {"v6", "3fff::7", 4242}};
  // The interface order is the kernel's: compare as sets, then the order rules.
  auto sorted = [](std::vector<Candidate> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.ip < b.ip; });
    return v;
  };
  EXPECT_EQ(sorted(*list), sorted(expected));
  ASSERT_FALSE(list->empty());
  // br0 is created first among the real interfaces, so its IPv4 address leads the list.
  EXPECT_EQ(list->front(), expected.front());  // the first interface's address, also on a later one
  auto firstV6 = std::find_if(list->begin(), list->end(), [](const auto& c) { return c.kind == "v6"; });
  // Every IPv6 candidate comes after every IPv4 one.
  EXPECT_TRUE(std::all_of(firstV6, list->end(), [](const auto& c) { return c.kind == "v6"; }));
}

TEST_F(NetInfoNamespace, NineQualifyingAddressesGiveTheFirstEight) {
  auto list = candidatesIn(R"(
ip link add br0 type bridge
ip link add lan0 type veth peer name lan1
for l in br0 lan0 lan1; do ip link set $l up; done
for i in 1 2 3 4 5 6 7 8 9; do ip addr add 10.1.0.$i/32 dev br0; done
ip addr add 10.1.0.1/32 dev lan1
)");
  ASSERT_TRUE(list);
  std::vector<Candidate> expected;
  for (int i = 1; i <= 8; ++i) expected.push_back({"lan", "10.1.0." + std::to_string(i), 4242});
  EXPECT_EQ(*list, expected);
}

TEST_F(NetInfoNamespace, NoUsableInterfaceGivesAnEmptyList) {
  // Only loopback is up, and its addresses never qualify.
  auto list = candidatesIn("ip link set lo up");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

}  // namespace
