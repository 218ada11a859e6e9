// ctest-lock: notify
// The real host under a flood of QUIC handshakes that never open a stream, each kept alive by
// QUIC pings: the host closes them and a client with the code still logs in. The host's
// resident size before, at its peak and after is printed for the record.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/HostProcess.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

// A "VmRSS:"-style line of /proc/PID/status, in KiB (0 when absent).
long statusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return 0;
}

TEST(HostHandshakeFloodTest, QuietHandshakesAreClosedAndAClientWithTheCodeLogsIn) {
  if (env("LH_TEST_PEERS").empty()) GTEST_SKIP() << "needs the test peers (scripts/with-peers)";
  HostProcess host;
  auto error = host.start();
  ASSERT_FALSE(error) << *error;
  const long before = statusKiB(host.pid(), "VmRSS");

  constexpr size_t count = 5000;
  QuicHandshakeFlood flood(host.clientOptions());
  // 500 a second: the flood takes about ten seconds.
  EXPECT_EQ(flood.run(count, 500, 32, 120s), count);
  const long afterFlood = statusKiB(host.pid(), "VmRSS");

  // The newest quiet ones are still waiting on the host while the client comes in.
  std::string failure;
  auto session = helloSession(host, helloJson(HostProcess::code), "127.0.0.1", &failure);
  EXPECT_TRUE(session.ok()) << failure << " " << session.ack.dump() << "\n" << host.log();

  // Every quiet connection is closed by the host, not by its own idle time-out.
  EXPECT_TRUE(flood.waitOpenAtMost(0, 30s)) << flood.open();
  size_t byHost = 0;
  for (size_t i = 0; i < count; ++i) byHost += flood.ending(i).rfind("closed by the host", 0) == 0;
  EXPECT_EQ(byHost, count);

  const long peak = statusKiB(host.pid(), "VmHWM");
  const long end = statusKiB(host.pid(), "VmRSS");
  std::printf("host RSS: %.1f MiB before, %.1f MiB after %zu quiet handshakes, %.1f MiB with a session; peak %.1f MiB\n",
              before / 1024.0, afterFlood / 1024.0, count, end / 1024.0, peak / 1024.0);
  RecordProperty("rss_before_kib", std::to_string(before));
  RecordProperty("rss_after_flood_kib", std::to_string(afterFlood));
  RecordProperty("rss_peak_kib", std::to_string(peak));
  // Kept alive, the same flood once held more than 300 MiB.
  EXPECT_LT(afterFlood - before, 64 * 1024) << "host RSS grew by " << (afterFlood - before) / 1024 << " MiB";
  EXPECT_EQ(host.stop(), 0) << host.output();
}

}  // namespace
