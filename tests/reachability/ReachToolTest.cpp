/*
 * Runs the `lh-reach` tool found beside the test executable through the shell, and checks the
 * single JSON line it prints together with its exit status. In these tests, status 0 means
 * success, 1 means nothing usable answered and 2 means a usage error. Some cases need a private
 * coturn or Linux network namespaces made with `unshare`, and they skip when those are
 * unavailable. The namespace cases build their network, resolver and helper scripts in a temporary
 * directory before launching the tool inside the namespace.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "base/Settings.h"
#include "reachability/UdpSocket.h"
#include "support/PrivateCoturn.h"
#include "support/TestSupport.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// lh-reach is built beside the tests.
std::string tool() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lh-reach").string(); }

// Status stays -1 when `popen` failed or the tool did not exit normally.
struct Result {
  int status = -1;
  // Holds a discarded value when the line is not JSON, so the checks below fail instead of
  // throwing.
  Json json;
};

// Runs a shell command line and reads the one JSON line lh-reach printed.
Result runTool(const std::string& command) {
  // Reads all of the output until end of file before closing, so that `pclose` returns the
  // finished exit status.
  FILE* p = popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int status = pclose(p);
  Result r;
  // The raw value from `pclose` is a wait status, so only a normal exit yields a number that can
  // be compared.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Only the first line is parsed; when there is no newline, `find` returns npos and the whole
  // output is used.
  auto line = out.substr(0, out.find('\n'));
  // Passing `false` for exceptions makes an unparseable line a discarded value instead of an
  // error.
  r.json = Json::parse(line, nullptr, false);
  return r;
}

// Probes whether network and mount namespaces can be created here at all.
bool namespacesWork() { return run("unshare --net --mount true 2>/dev/null").has_value(); }

class ReachToolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(std::filesystem::exists(tool())) << tool(); }
};

TEST_F(ReachToolTest, StunThroughCoturnGivesTheListenersPort) {
  if (auto why = PrivateCoturn::unavailable()) GTEST_SKIP() << *why;
  PrivateCoturn coturn;
  ASSERT_TRUE(coturn.start()) << coturn.log();
  // With `--listen 0` the tool listens on a free port. Over loopback no address translation
  // occurs, so the mapped port must equal the listening port.
  auto r = runTool(tool() + " stun --listen 0 127.0.0.1:" + std::to_string(coturn.port()));
  ASSERT_EQ(r.status, 0) << r.json;
  EXPECT_EQ(r.json["ip"], "127.0.0.1");
  EXPECT_EQ(r.json["port"], r.json["listenPort"]);
}

TEST_F(ReachToolTest, PunchesLeaveFromTheListeningPort) {
  UdpSocket v4, v6("::1");
  // Spread 0 keeps each candidate as a single target, which gives the expected two targets.
  auto r = runTool(tool() + " punch --listen 0 --spread 0 v4pub,127.0.0.1," + std::to_string(v4.port()) +
                   " v6,::1," + std::to_string(v6.port()));
  ASSERT_EQ(r.status, 0) << r.json;
  EXPECT_EQ(r.json["targets"], 2);
  for (auto* s : {&v4, &v6}) {
    int count = 0;
    // The first datagram may take up to 5 s; after that, 200 ms of silence ends the count.
    while (auto d = s->receive(count ? 200ms : 5000ms)) {
      EXPECT_EQ(toString(d->bytes), "lh-punch");
      EXPECT_EQ(d->port, r.json["listenPort"].get<int>());
      ++count;
    }
    EXPECT_EQ(count, 3);
  }
}

TEST_F(ReachToolTest, UsageErrorsAreOneJsonLineToo) {
  // Each argument string is malformed, for example a missing subcommand, an out-of-range port, a
  // host without a port, or slashes instead of commas. Every one must end with status 2 and a JSON
  // object with a null code and a string text.
  for (const char* args : {"", "nothing", "netinfo", "netinfo 70000", "stun 0", "stun --listen 0 host-without-port",
                           "punch --listen 0 v4pub,1.2.3.4,5", "punch --listen 0 --spread 1 v4pub/1.2.3.4/5"}) {
    auto r = runTool(tool() + " " + args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_TRUE(r.json.is_object() && r.json["code"].is_null() && r.json["text"].is_string()) << args;
  }
}

TEST_F(ReachToolTest, NetinfoInsideANamespace) {
  if (!namespacesWork()) GTEST_SKIP() << "cannot make a network namespace here";
  // A fresh network namespace has only loopback, so the bridge with one address is the only LAN
  // route the tool can report, and it reports it with the given port 4242.
  auto r = runTool("unshare --net sh -c 'ip link add br0 type bridge && ip link set br0 up && "
                   "ip addr add 192.168.7.7/24 dev br0 && exec " + tool() + " netinfo 4242'");
  ASSERT_EQ(r.status, 0) << r.json;
  EXPECT_EQ(r.json["candidates"], Json::parse(R"([{"kind":"lan","ip":"192.168.7.7","port":4242}])"));
}

// The built-in public servers are only ever asked where nothing can leave: a fresh namespace.
TEST_F(ReachToolTest, TheBuiltInServersFromANamespaceWithoutANetworkGiveNothing) {
  if (!namespacesWork()) GTEST_SKIP() << "cannot make a network namespace here";
  // Without any network, none of the built-in servers can be reached, so the tool must end with
  // status 1.
  auto r = runTool("unshare --net " + tool() + " stun --listen 0");
  EXPECT_EQ(r.status, 1) << r.json;
  EXPECT_TRUE(r.json["code"].is_null());
  // A name that cannot resolve also ends with status 1, not a usage error.
  auto unresolvable = runTool("unshare --net " + tool() + " stun --listen 0 no-such-host.invalid:3478");
  EXPECT_EQ(unresolvable.status, 1) << unresolvable.json;
}

TEST_F(ReachToolTest, AResolverThatNeverAnswersEndsAtTheTimeOut) {
  if (!namespacesWork()) GTEST_SKIP() << "cannot make a network namespace here";
  if (!run("test -x /usr/bin/python3")) GTEST_SKIP() << "no python3 for the silent name server";
  TempDir dir;
  // A name server on the namespace's loopback that takes queries and never answers, and a
  // resolver configuration that would wait for it far longer than the query may.
  writeFile(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:60 attempts:1\n");
  // The script binds port 53 and then touches `ready`. After the first query arrives it touches
  // `asked`, and it never replies.
  writeFile(dir / "silent.py",
            "import socket, sys, time\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind(('127.0.0.1', 53))\n"
            "open(sys.argv[1] + '/ready', 'w').close()\n"
            "s.recvfrom(2000)\n"
            "open(sys.argv[1] + '/asked', 'w').close()\n"
            "time.sleep(120)\n");
  std::string d = dir.path().string();
  // Inside the mount namespace, the bind mount replaces `/etc/resolv.conf` only for this run. The
  // loop waits for `ready` so that the tool's lookup meets a listening server, and `timeout 30`
  // caps the run in case the tool does not stop on its own.
  writeFile(dir / "run.sh", "ip link set lo up\n"
                            "mount --bind " + d + "/resolv.conf /etc/resolv.conf\n"
                            "/usr/bin/python3 " + d + "/silent.py " + d + " &\n"
                            "server=$!\n"
                            "while [ ! -e " + d + "/ready ]; do sleep 0.05; done\n"
                            "timeout 30 " + tool() + " stun --listen 0 hung.example:3478\n"
                            "status=$?\n"
                            "kill $server\n"
                            "exit $status\n");
  auto r = runTool("unshare --net --mount sh " + d + "/run.sh");
  // Not 124: the query ended by its own time-out, not by the resolver's or timeout(1)'s.
  EXPECT_EQ(r.status, 1) << r.json;
  // This text shows the tool gave up on the server itself, not on a resolver error.
  EXPECT_EQ(r.json["text"], "no STUN server answered");
  // Confirms the lookup really reached the silent server instead of failing before asking it.
  EXPECT_TRUE(std::filesystem::exists(dir / "asked")) << "the name was never asked for";
}

}  // namespace
