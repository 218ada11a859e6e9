/*
 * Shared measurement helpers for the benchmarks. percentile and report turn millisecond samples
 * into benchmark counters, and the CPU readers sample the calling thread or a process's /proc
 * stat. LoopbackListener runs a QUIC endpoint on its own serial queue and keeps every accepted
 * connection under a mutex until forget. authenticate times one connect plus hello, pings repeats
 * timed round trips on a session, and pingDuringFlood runs pings on a paired session while four
 * threads make hello attempts.
 */
#include "BenchSupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/HostProcess.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace LHBench {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank with rounding: for 200 samples and p 0.95 the index is 0.95 × 199 + 0.5 = 189.55,
  // cut to 189; the min keeps p = 1 on the last element.
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

double msSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

void report(benchmark::State& state, const std::vector<double>& ms, const std::string& prefix) {
  state.counters[prefix + "p50_ms"] = percentile(ms, 0.5);
  state.counters[prefix + "p95_ms"] = percentile(ms, 0.95);
  state.counters[prefix + "max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpuSeconds(int pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name sits in parentheses and may itself hold spaces or ')', so fields are read
  // after the last ')'; close + 2 skips ") ". An unreadable file leaves the line empty and returns
  // 0 here.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  // The fields start at state (field 3), so eleven skips leave utime and stime (fields 14 and 15)
  // next, both in clock ticks.
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  // For example, 250 ticks at 100 ticks per second is 2.5 s.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

LoopbackListener::LoopbackListener(bool gso, bool echo) : identity(makeQuicTestIdentity()), echo(echo) {
  endpoint = std::make_unique<Quic::Endpoint>(queue, Quic::Endpoint::Options{identity.certificateDer, identity.key, gso});
  endpoint->setOnConnection([this](std::shared_ptr<Quic::Connection> c) {
    // A weak pointer, because a shared_ptr kept in the connection's own callback would keep the
    // connection alive through itself; echo is read on each arrival, so it can be switched while
    // connections are open.
    std::weak_ptr<Quic::Connection> weak = c;
    c->setOnData([weak, this](const uint8_t* data, size_t size) {
      if (this->echo)
        if (auto connection = weak.lock()) connection->send(Bytes(data, data + size));
    });
    std::lock_guard lock(mutex);
    connections.push_back(c);
  });
  // Port 0 takes a free port, which options() reads back.
  endpoint->listen(0);
}

// Resetting in the body destroys the endpoint before the connections, mutex and echo flag its
// callbacks use, which as later members would otherwise be destroyed first.
LoopbackListener::~LoopbackListener() { endpoint.reset(); }

QuicTestClient::Options LoopbackListener::options() const {
  QuicTestClient::Options o;
  o.port = endpoint->port();
  o.pin = identity.fingerprint;
  return o;
}

std::shared_ptr<Quic::Connection> LoopbackListener::latest() {
  // 1,000 polls 1 ms apart, so about one second before nullptr.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!connections.empty()) return connections.back();
    }
    std::this_thread::sleep_for(1ms);
  }
  return nullptr;
}

void LoopbackListener::forget() {
  std::lock_guard lock(mutex);
  connections.clear();
}

double timedConnect(benchmark::State& state, QuicTestClient& client, const QuicTestClient::Options& options) {
  auto start = SteadyClock::now();
  auto error = client.connect(options);
  // Seconds, the unit SetIterationTime takes; the return converts to milliseconds.
  auto elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (error) {
    state.SkipWithError(error->c_str());
    return -1;
  }
  state.SetIterationTime(elapsed);
  return elapsed * 1000;
}

double transferSeconds(benchmark::State& state, LoopbackListener& host, QuicTestClient::Options options, size_t total,
                       const std::function<void()>& atStart, const std::function<void()>& atEnd) {
  constexpr size_t piece = 1024 * 1024;
  QuicTestClient client;
  options.parseFrames = false;
  if (auto error = client.connect(options)) {
    state.SkipWithError(error->c_str());
    return -1;
  }
  client.send(MessageType::ping, Bytes{});
  auto connection = host.latest();
  auto pieces = std::make_shared<std::vector<Bytes>>();
  // For 2.5 MiB this makes pieces of 1, 1 and 0.5 MiB, each filled with 0x5a.
  for (size_t made = 0; made < total; made += piece) pieces->emplace_back(std::min(piece, total - made), 0x5a);
  if (atStart) atStart();
  auto start = SteadyClock::now();
  // The sends run on the listener's queue, moving each piece out of the shared vector.
  host.queue.post([connection, pieces] {
    for (auto& p : *pieces) connection->send(std::move(p));
  });
  if (!client.waitBytes(total, 120s)) {
    state.SkipWithError("transfer did not finish");
    return -1;
  }
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (atEnd) atEnd();
  client.close();
  host.forget();
  return seconds;
}

double authenticate(QuicTestClient& client, const QuicTestClient::Options& options, const Json& hello, bool mustSucceed) {
  auto start = SteadyClock::now();
  // The connect is inside the timed span, so the figure is handshake plus hello -> helloAck; each
  // step waits up to 20 s.
  if (client.connect(options, 20s)) return -1;
  client.send(MessageType::hello, hello.dump());
  auto ack = client.waitFor(MessageType::helloAck, 20s);
  double ms = msSince(start);
  if (!ack) return -1;
  // Parsing without exceptions turns a malformed payload into a value without "ok", so it counts
  // as a refusal.
  if (mustSucceed && Json::parse(toString(ack->payload), nullptr, false).value("ok", false) != true) return -1;
  return ms;
}

std::vector<double> pings(QuicTestClient& client, const std::function<bool()>& done) {
  std::vector<double> ms;
  uint64_t n = 0;
  while (!done()) {
    ByteWriter w;
    // Each ping carries its own 8-byte sequence number so its pong can be told from answers to
    // earlier pings.
    w.u64(++n);
    Bytes stamp = w.take();
    auto start = SteadyClock::now();
    client.send(MessageType::ping, stamp);
    bool answered = false;
    // Pongs with another payload are skipped; the loop ends only on a match or when a 20 s wait
    // gets nothing.
    while (auto pong = client.waitFor(MessageType::pong, 20s)) {
      if (pong->payload == stamp) {
        answered = true;
        break;
      }
    }
    if (!answered) {
      std::fprintf(stderr, "ping %llu unanswered after %zu answered (%s)\n", (unsigned long long)n, ms.size(),
                   client.connectionClosed() ? client.closeReason().c_str() : "connection open");
      // Earlier answers are dropped too, so callers can take an empty result as failure.
      return {};
    }
    ms.push_back(msSince(start));
    std::this_thread::sleep_for(5ms);  // a phone pings now and then, not in a tight loop
  }
  return ms;
}

std::vector<double> pingDuringFlood(benchmark::State& state, const QuicTestClient::Options& options,
                                    const std::string& token, int attempts, const std::function<void()>& onUnanswered,
                                    const std::string& deviceName) {
  constexpr int kThreads = 4;
  const Json paired = helloJson("", "計測端末", "bench-1", {{"token", token}});
  QuicTestClient session;
  if (authenticate(session, options, paired, true) < 0) {
    state.SkipWithError("the paired session did not start");
    return {};
  }
  auto quietUntil = SteadyClock::now() + 3s;
  auto quiet = pings(session, [&] { return SteadyClock::now() >= quietUntil; });
  if (quiet.empty()) {
    state.SkipWithError("a ping went unanswered before the flood");
    return {};
  }

  std::atomic<int> done{0}, failed{0};
  auto start = SteadyClock::now();
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&, t] {
      // Attempts are dealt by stride: with 10,000 and four threads each thread makes 2,500 (i = t,
      // t + 4, ...).
      for (int i = t; i < attempts; i += kThreads) {
        QuicTestClient c;
        if (authenticate(c, options, helloJson("00000" + std::to_string(i % 10), deviceName, "flood")) < 0) ++failed;
        c.close();
        // Counted whether or not the attempt failed, so the ping loop below stops once every
        // attempt has finished.
        ++done;
      }
    });
  }
  // Pings on this thread while the flood threads run.
  auto during = pings(session, [&] { return done.load() >= attempts; });
  for (auto& t : flood) t.join();
  double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  state.SetIterationTime(seconds);
  if (during.empty()) {
    if (onUnanswered) onUnanswered();
    state.SkipWithError("a ping went unanswered during the flood");
    return {};
  }
  // The paired device coming back right after the flood.
  QuicTestClient again;
  // Stored as returned, so a failed login again shows as a negative value.
  state.counters["reauth_after_ms"] = authenticate(again, options, paired, true);
  report(state, quiet, "quiet_");
  report(state, during, "flood_");
  // The span includes joining the threads, from the first attempt to the last.
  state.counters["attempts_per_s"] = attempts / seconds;
  state.counters["unanswered_attempts"] = failed.load();
  return during;
}

}  // namespace LHBench
