// A soak of the real host: repeated sessions for a given time (video with the curtain on, each
// session at the next of the three quality levels, so the picture size changes every session,
// clipboard both ways, pings, a take-over by a second device, a few runs of wrong codes that
// lock code entry out), and between sessions the host's resident size, threads and open
// descriptors, printed every minute and summed up at the end.
// Run beside the test peers, which give the host its private X server and buses:
//   scripts/with-peers build/bench/SoakBench [MINUTES]     (default 60)
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/HostProcess.h"

using namespace LH;
using namespace LHTest;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;
volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

// Sleeps in short steps so that Ctrl-C ends the run promptly.
void pause(std::chrono::milliseconds total) {
  auto until = SteadyClock::now() + total;
  while (!gStop && SteadyClock::now() < until) std::this_thread::sleep_for(std::min<SteadyClock::duration>(50ms, until - SteadyClock::now()));
}

struct Sample {
  double minutes = 0;
  double rssMiB = 0;
  long threads = 0;
  long fds = 0;
};

Sample sample(int pid, double minutes) {
  Sample s;
  s.minutes = minutes;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = double(std::stol(line.substr(6))) / 1024;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.fds;
  return s;
}

// Bars that move across a window over the whole screen, about 30 times a second, so that the
// host always has new pictures to encode.
class Animation {
 public:
  Animation() : thread_([this] { run(); }) {}
  ~Animation() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      std::fprintf(stderr, "no X server for the animation: the host streams a still screen\n");
      xcb_disconnect(c);
      return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint16_t w = screen->width_in_pixels, h = screen->height_in_pixels;
    uint32_t window = xcb_generate_id(c), gc = xcb_generate_id(c);
    uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    xcb_create_gc(c, gc, window, 0, nullptr);
    auto next = SteadyClock::now();
    for (uint32_t k = 0; !stop_; ++k) {
      for (int i = 0; i < 12; ++i) {
        uint32_t colour = ((k * 5 + uint32_t(i) * 40) & 0xff) << 16 | ((k * 3 + uint32_t(i) * 90) & 0xff) << 8 | 0x40;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{int16_t((k * 9 + uint32_t(i) * 110) % w), int16_t(i * h / 12), uint16_t(w / 8),
                          uint16_t(h / 12)};
        xcb_poly_fill_rectangle(c, window, gc, 1, &r);
      }
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
    xcb_disconnect(c);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Tally {
  long cycles = 0, sessions = 0, failedSessions = 0, videoFrames = 0, takeOvers = 0, failedTakeOvers = 0,
       clipboards = 0, failedClipboards = 0, pings = 0, failedPings = 0, wrongCodes = 0, lockedAnswers = 0;
};

const std::string lockedPrefix = "接続コードの間違いが続いたため";

class Soak {
 public:
  explicit Soak(HostProcess& host) : host_(host) {}

  bool registerDevices() {
    for (int i = 0; i < 2; ++i) {
      auto s = helloSession(host_, helloJson(HostProcess::code, names_[i], ids_[i]));
      tokens_[i] = s.token();
      if (tokens_[i].empty()) {
        std::fprintf(stderr, "registration of %s failed: %s\n", ids_[i], s.ack.dump().c_str());
        return false;
      }
      s.client->send(MessageType::bye, Bytes{});
      s.client->waitClosed(10s);
    }
    return true;
  }

  // One cycle: device 0 with the curtain, video, clipboard and pings; device 1 takes over,
  // streams a little and says bye. Every tenth cycle, a run of five wrong codes first.
  void cycle() {
    ++tally.cycles;
    if (tally.cycles % 10 == 1) wrongCodes();
    auto first = session(0, {{"curtain", true}, {"afterDisconnect", 2}});
    if (!first.ok()) return;
    video(*first.client, 3s);
    clipboard(*first.client);
    pings(*first.client, 5);
    if (gStop) return bye(*first.client);

    // Locks the (mocked) session at the end every other time, otherwise leaves the screen as it is.
    auto second = session(1, {{"curtain", false}, {"afterDisconnect", tally.cycles % 2 ? 0 : 2}});
    bool taken = false;
    while (auto f = first.client->nextFrame(10s)) {
      if (f->type == MessageType::takenOver) {
        taken = true;
        break;
      }
    }
    taken ? ++tally.takeOvers : ++tally.failedTakeOvers;
    first.client.reset();
    if (!second.ok()) return;
    video(*second.client, 2s);
    pings(*second.client, 3);
    bye(*second.client);
  }

  Tally tally;

 private:
  ClientSession session(int device, const Json& extra) {
    std::string failure;
    Json hello = helloJson("", names_[device], ids_[device], extra);
    hello["token"] = tokens_[device];
    hello["quality"] = tally.sessions % 3;
    auto s = helloSession(host_, hello, "127.0.0.1", &failure);
    ++tally.sessions;
    if (!s.ok()) {
      ++tally.failedSessions;
      std::fprintf(stderr, "session of %s refused: %s %s\n", ids_[device], failure.c_str(), s.ack.dump().c_str());
    }
    return s;
  }

  void video(QuicTestClient& client, std::chrono::milliseconds length) {
    auto until = SteadyClock::now() + length;
    while (!gStop && SteadyClock::now() < until) {
      auto f = client.nextFrame(500ms);
      if (f && f->type == MessageType::videoFrame) ++tally.videoFrames;
      if (client.connectionClosed()) return;
    }
  }

  // Frames other than the one waited for (video meanwhile) are counted and dropped.
  std::optional<Frame> await(QuicTestClient& client, MessageType type, std::chrono::milliseconds timeout) {
    auto until = SteadyClock::now() + timeout;
    while (SteadyClock::now() < until) {
      auto f = client.nextFrame(std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()));
      if (!f) return std::nullopt;
      if (f->type == type) return f;
      if (f->type == MessageType::videoFrame) ++tally.videoFrames;
    }
    return std::nullopt;
  }

  void clipboard(QuicTestClient& client) {
    // 64 KiB of text, different every cycle.
    std::string text = "soak " + std::to_string(tally.cycles) + " ";
    while (text.size() < 65536) text += "クリップボードの試験 ";
    client.send(MessageType::clipboard, text);
    // The host takes the text over on its main thread: ask until the answer is the new text.
    auto until = SteadyClock::now() + 10s;
    while (!gStop && SteadyClock::now() < until) {
      client.send(MessageType::clipboardRequest, Bytes{});
      auto answer = await(client, MessageType::clipboard, 5s);
      if (answer && toString(answer->payload) == text) {
        ++tally.clipboards;
        return;
      }
      pause(100ms);
    }
    ++tally.failedClipboards;
  }

  void pings(QuicTestClient& client, int count) {
    for (int i = 0; i < count && !gStop; ++i) {
      ByteWriter w;
      w.u64(uint64_t(tally.cycles) << 8 | uint64_t(i));
      Bytes stamp = w.take();
      client.send(MessageType::ping, stamp);
      bool answered = false;
      while (auto pong = await(client, MessageType::pong, 10s)) {
        if (pong->payload == stamp) {
          answered = true;
          break;
        }
      }
      answered ? ++tally.pings : ++tally.failedPings;
    }
  }

  void bye(QuicTestClient& client) {
    client.send(MessageType::bye, Bytes{});
    client.waitClosed(10s);
  }

  void wrongCodes() {
    for (int i = 0; i < 5 && !gStop; ++i) {
      auto s = helloSession(host_, helloJson("000000", "間違える端末", "soak-wrong"));
      ++tally.wrongCodes;
      if (s.error().rfind(lockedPrefix, 0) == 0) ++tally.lockedAnswers;
    }
  }

  HostProcess& host_;
  const char* names_[2] = {"耐久端末1", "耐久端末2"};
  const char* ids_[2] = {"soak-1", "soak-2"};
  std::string tokens_[2];
};

// Least-squares slope of the resident size, MiB per 10 minutes.
double slope(const std::vector<Sample>& samples) {
  if (samples.size() < 2) return 0;
  double n = double(samples.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto& s : samples) {
    sx += s.minutes;
    sy += s.rssMiB;
    sxx += s.minutes * s.minutes;
    sxy += s.minutes * s.rssMiB;
  }
  double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d * 10;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = argc > 1 ? std::atof(argv[1]) : 60;
  if (argc > 2 || minutes <= 0) {
    std::fprintf(stderr, "usage: SoakBench [MINUTES]   (default 60; run under scripts/with-peers)\n");
    return 2;
  }
  if (env("LH_TEST_PEERS").empty()) {
    std::fprintf(stderr, "SoakBench needs the test peers: scripts/with-peers %s [MINUTES]\n", argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // LH_SOAK_HOST_ENV="KEY=VALUE ..." adds to the host's environment only (a heap profiler's preload).
  std::vector<std::string> hostEnv;
  for (std::string extra = env("LH_SOAK_HOST_ENV"), item; !extra.empty();) {
    auto space = extra.find(' ');
    item = extra.substr(0, space);
    extra = space == std::string::npos ? "" : extra.substr(space + 1);
    if (!item.empty()) hostEnv.push_back(item);
  }
  HostProcess host(Json::object(), hostEnv);
  if (auto error = host.start()) {
    std::fprintf(stderr, "the host did not start: %s\n", error->c_str());
    return 1;
  }
  Animation animation;
  Soak soak(host);
  if (!soak.registerDevices()) return 1;

  const auto start = SteadyClock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(SteadyClock::now() - start).count() / 60; };
  const double warmUp = std::min(5.0, minutes / 4);
  std::vector<Sample> samples;
  samples.push_back(sample(host.pid(), 0));
  std::printf("soak of %.1f minutes (warm-up %.1f)\n", minutes, warmUp);
  std::printf("%7s %7s %9s %8s %5s\n", "minute", "cycles", "RSS MiB", "threads", "fds");
  std::printf("%7.1f %7ld %9.1f %8ld %5ld\n", 0.0, 0L, samples[0].rssMiB, samples[0].threads, samples[0].fds);
  std::fflush(stdout);
  int printedMinute = 0;
  while (!gStop && elapsed() < minutes && host.running()) {
    soak.cycle();
    if (gStop) break;
    // Between sessions: give the host a moment to wind the session down, then look.
    pause(1500ms);
    auto s = sample(host.pid(), elapsed());
    if (s.rssMiB > 0) samples.push_back(s);
    if (int(s.minutes) > printedMinute) {
      printedMinute = int(s.minutes);
      std::printf("%7.1f %7ld %9.1f %8ld %5ld\n", s.minutes, soak.tally.cycles, s.rssMiB, s.threads, s.fds);
      std::fflush(stdout);
    }
  }
  const bool alive = host.running();

  const auto& t = soak.tally;
  std::vector<Sample> settled;
  for (auto& s : samples)
    if (s.minutes >= warmUp) settled.push_back(s);
  std::printf("\nsummary after %.1f minutes%s\n", elapsed(), gStop ? " (interrupted)" : "");
  std::printf("  cycles %ld, sessions %ld (refused %ld), take-overs %ld (missed %ld)\n", t.cycles, t.sessions,
              t.failedSessions, t.takeOvers, t.failedTakeOvers);
  std::printf("  video frames %ld, clipboard round trips %ld (failed %ld), pings %ld (unanswered %ld)\n",
              t.videoFrames, t.clipboards, t.failedClipboards, t.pings, t.failedPings);
  std::printf("  wrong codes %ld, of them answered with the lockout %ld\n", t.wrongCodes, t.lockedAnswers);
  if (!settled.empty()) {
    auto [rssMin, rssMax] = std::minmax_element(settled.begin(), settled.end(),
                                                [](auto& a, auto& b) { return a.rssMiB < b.rssMiB; });
    auto [thMin, thMax] = std::minmax_element(settled.begin(), settled.end(),
                                              [](auto& a, auto& b) { return a.threads < b.threads; });
    auto [fdMin, fdMax] = std::minmax_element(settled.begin(), settled.end(),
                                              [](auto& a, auto& b) { return a.fds < b.fds; });
    std::printf("  RSS between sessions: %.1f MiB at start, %.1f after warm-up, %.1f at the end; "
                "after warm-up %.1f to %.1f, trend %+.1f MiB per 10 minutes\n",
                samples.front().rssMiB, settled.front().rssMiB, samples.back().rssMiB, rssMin->rssMiB, rssMax->rssMiB,
                slope(settled));
    std::printf("  threads after warm-up %ld to %ld, descriptors %ld to %ld\n", thMin->threads, thMax->threads,
                fdMin->fds, fdMax->fds);
  } else {
    std::printf("  too short for figures after the warm-up\n");
  }
  if (!alive) {
    std::printf("  the host exited during the soak:\n%s\n", host.output().c_str());
    return 1;
  }
  // An idle host gives the encoders' memory back after a minute without sessions.
  if (!gStop) {
    const double before = sample(host.pid(), elapsed()).rssMiB;
    pause(75s);
    std::printf("  RSS %.1f MiB after the last session, %.1f MiB 75 s later\n", before,
                sample(host.pid(), elapsed()).rssMiB);
  }
  int status = host.stop(60s);
  std::printf("  the host stopped with status %d\n", status);
  return status == 0 && t.failedSessions == 0 ? 0 : 1;
}
