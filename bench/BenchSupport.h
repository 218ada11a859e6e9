#pragma once
// What several benchmarks measure the same way: percentiles, CPU time, a loopback QUIC listener,
// and a paired session's pings while a flood of failed attempts reaches the host.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Settings.h"
#include "base/SerialQueue.h"
#include "peers/QuicTestClient.h"
#include "peers/QuicTestIdentity.h"
#include "quic/Endpoint.h"

namespace LHBench {

using SteadyClock = std::chrono::steady_clock;

// The value at fraction `p` of the sorted samples (nearest rank); 0 without samples.
double percentile(std::vector<double> v, double p);
double msSince(SteadyClock::time_point start);
// PREFIXp50_ms, PREFIXp95_ms and PREFIXmax_ms of millisecond samples.
void report(benchmark::State& state, const std::vector<double>& ms, const std::string& prefix = "");

// CPU seconds used so far by the calling thread, and by a process (user + system; 0 when it
// cannot be read).
double threadCpuSeconds();
double processCpuSeconds(int pid);

// A QUIC endpoint on a loopback port of its own queue; with `echo` it sends whatever a client
// sends straight back (a ping frame comes back as itself).
struct LoopbackListener {
  explicit LoopbackListener(bool gso = true, bool echo = false);
  ~LoopbackListener();
  LHTest::QuicTestClient::Options options() const;
  // The newest connection, waited for up to a second.
  std::shared_ptr<LH::Quic::Connection> latest();
  void forget();
  double queueCpuSeconds() { return queue.sync(threadCpuSeconds); }

  LH::SerialQueue queue{"server"};
  LHTest::QuicTestIdentity identity;
  std::unique_ptr<LH::Quic::Endpoint> endpoint;
  std::mutex mutex;
  std::vector<std::shared_ptr<LH::Quic::Connection>> connections;
  std::atomic<bool> echo;
};

// Connects `client` and takes the handshake as the iteration's time; its milliseconds, or a
// negative value after SkipWithError.
double timedConnect(benchmark::State& state, LHTest::QuicTestClient& client, const LHTest::QuicTestClient::Options& options);

// A fresh client (frames left unparsed) receives `total` bytes in 1 MB pieces from the listener;
// the seconds the transfer took, or a negative value after SkipWithError. The bytes exist before
// the clock starts (the figure is the transfer, not the copying); `atStart` runs just before it
// does, `atEnd` as soon as the last byte has arrived.
double transferSeconds(benchmark::State& state, LoopbackListener& host, LHTest::QuicTestClient::Options options,
                       size_t total, const std::function<void()>& atStart = {},
                       const std::function<void()>& atEnd = {});

// One connect + hello -> helloAck; milliseconds, or a negative value on failure (or on a refusal
// when `mustSucceed`).
double authenticate(LHTest::QuicTestClient& client, const LHTest::QuicTestClient::Options& options,
                    const LH::Json& hello, bool mustSucceed = false);

// Ping round trips of a paired session until `done`, milliseconds each; empty when one went
// unanswered.
std::vector<double> pings(LHTest::QuicTestClient& client, const std::function<bool()>& done);

// A paired session (its device token) pings for 3 s, then while `attempts` failed attempts come
// from four other clients (under `deviceName`), then logs in again. Sets the counters quiet_*, flood_*,
// reauth_after_ms, attempts_per_s and unanswered_attempts, and the iteration time (the flood).
// Returns the pings during the flood; empty after SkipWithError (`onUnanswered` runs first when a
// ping during the flood went unanswered).
std::vector<double> pingDuringFlood(benchmark::State& state, const LHTest::QuicTestClient::Options& options,
                                    const std::string& token, int attempts,
                                    const std::function<void()>& onUnanswered = {},
                                    const std::string& deviceName = "攻撃");

}  // namespace LHBench
