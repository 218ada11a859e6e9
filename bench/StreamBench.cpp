// The host's capture-and-encode pipeline against FFmpeg's x11grab -> libx265 on the same private
// 2880x1800 Xvfb screen with the same deterministic animation, output 1590x994, balanced, 60 fps.
// Each pipeline runs for a fixed time; the figures are Google Benchmark counters.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "platform/linux/x11/X11Capture.h"
#include "streaming/ScreenStreamer.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr double runSeconds = 10;
constexpr double targetBitrate = 4'000'000;

pid_t spawn(const std::vector<std::string>& argv, const char* errFile = nullptr) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile ? errFile : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// user+sys seconds of another process so far.
double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

double selfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double threadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
long peakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

constexpr int markerBlock = 80, markerTop = 1700;
constexpr int outWidth = 1590, outHeight = 994;

// Decodes an Annex B HEVC file with the ffmpeg tool and reads each picture's number from its
// marker blocks; returns one number per decoded picture.
std::vector<int> pictureNumbers(const std::string& file) {
  std::vector<int> numbers;
  FILE* pipe = popen(("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt gray -").c_str(), "r");
  if (!pipe) return numbers;
  std::vector<uint8_t> frame(size_t(outWidth) * outHeight);
  const double scale = double(outWidth) / 2880;
  while (fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
    int k = 0;
    for (int bit = 0; bit < 16; ++bit) {
      int x = int((bit * markerBlock + markerBlock / 2) * scale), y = int((markerTop + markerBlock / 2) * scale);
      if (frame[size_t(y) * outWidth + x] > 128) k |= 1 << bit;
    }
    numbers.push_back(k);
  }
  pclose(pipe);
  return numbers;
}

size_t uniqueCount(const std::vector<int>& numbers, size_t from, size_t to) {
  std::vector<int> part(numbers.begin() + long(std::min(from, numbers.size())),
                        numbers.begin() + long(std::min(to, numbers.size())));
  std::sort(part.begin(), part.end());
  return size_t(std::unique(part.begin(), part.end()) - part.begin());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A private Xvfb of 2880x1800 with an animation client: bars that sweep across most of the
// screen, repainted every 1/60 s; frame k looks the same in every run.
class Screen {
 public:
  Screen() {
    int fds[2];
    if (pipe(fds) != 0) return;
    server_ = spawn({"sh", "-c",
                     "exec Xvfb -displayfd " + std::to_string(fds[1]) +
                         " -screen 0 2880x1800x24 -nolisten tcp -noreset"});
    ::close(fds[1]);
    char ch;
    std::string number;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(fds[0]);
    display_ = ":" + number;
  }
  ~Screen() {
    stopAnimation();
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
  }
  bool ok() const { return display_.size() > 1; }
  const std::string& display() const { return display_; }
  pid_t server() const { return server_; }

  void startAnimation() {
    stop_ = false;
    animatorCpu_ = 0;
    thread_ = std::thread([this] { animate(); });
  }
  void stopAnimation() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double animatorCpu() const { return animatorCpu_; }

 private:
  void animate() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    uint32_t window = xcb_generate_id(c), gc = xcb_generate_id(c);
    uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 2880, 1800, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, window);
    xcb_create_gc(c, gc, window, 0, nullptr);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t k = 0; !stop_; ++k) {
      std::vector<xcb_rectangle_t> bars;
      for (int i = 0; i < 24; ++i) {
        uint32_t colour = ((k * 7 + uint32_t(i) * 40) & 0xff) << 16 | ((k * 3 + uint32_t(i) * 90) & 0xff) << 8 |
                          ((uint32_t(i) * 23) & 0xff);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{int16_t((k * 12 + uint32_t(i) * 120) % 2880), int16_t(i * 75), 240, 75};
        xcb_poly_fill_rectangle(c, window, gc, 1, &r);
      }
      // The picture number in 16 black or white blocks along the bottom, to count unique frames.
      for (int bit = 0; bit < 16; ++bit) {
        uint32_t colour = (k >> bit & 1) ? 0xffffff : 0;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{int16_t(bit * markerBlock), int16_t(markerTop), uint16_t(markerBlock), uint16_t(markerBlock)};
        xcb_poly_fill_rectangle(c, window, gc, 1, &r);
      }
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      next += std::chrono::microseconds(16667);
      std::this_thread::sleep_until(next);
    }
    animatorCpu_ = threadCpu();
    xcb_disconnect(c);
  }

  pid_t server_ = -1;
  std::string display_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<double> animatorCpu_{0};
};

Screen& sharedScreen() {
  static Screen screen;
  return screen;
}

void HostPipeline(benchmark::State& state) {
  Screen& screen = sharedScreen();
  if (!screen.ok()) return state.SkipWithError("Xvfb did not start");
  char dir[] = "/tmp/lhbench.XXXXXX";
  if (!mkdtemp(dir)) return state.SkipWithError("no temporary folder");
  LH::Log::setFile(std::string(dir) + "/host.log");
  LH::Settings settings(std::string(dir) + "/settings.json");
  for (auto _ : state) {
    auto streamer = LH::ScreenStreamer::create(std::make_shared<LH::X11Capture>(screen.display()), &settings);
    std::mutex mutex;
    std::vector<double> latencies, grabs, converts, waits, encodes;
    std::atomic<int64_t> frames{0}, bytes{0};
    std::vector<uint8_t> annexB;  // the stream as received, for counting unique pictures
    std::vector<std::vector<uint8_t>> parameterSets;
    streamer->onMessage = [&](int64_t, LH::MessageType type, const LH::Bytes& payload) {
      std::lock_guard lock(mutex);
      if (type == LH::MessageType::videoFormat) {
        parameterSets.clear();
        for (size_t at = 1; at + 2 <= payload.size();) {
          size_t n = size_t(payload[at]) << 8 | payload[at + 1];
          parameterSets.emplace_back(payload.begin() + long(at + 2), payload.begin() + long(at + 2 + n));
          at += 2 + n;
        }
      }
      if (type != LH::MessageType::videoFrame) return;
      ++frames;
      bytes += int64_t(payload.size());
      if (payload[0] == 1)
        for (auto& set : parameterSets) {
          annexB.insert(annexB.end(), {0, 0, 0, 1});
          annexB.insert(annexB.end(), set.begin(), set.end());
        }
      for (size_t at = 9; at + 4 <= payload.size();) {
        size_t n = size_t(payload[at]) << 24 | size_t(payload[at + 1]) << 16 | size_t(payload[at + 2]) << 8 | payload[at + 3];
        annexB.insert(annexB.end(), {0, 0, 0, 1});
        annexB.insert(annexB.end(), payload.begin() + long(at + 4), payload.begin() + long(at + 4 + n));
        at += 4 + n;
      }
    };
    streamer->onTimeline = [&](const LH::ScreenStreamer::Timeline& t) {
      std::lock_guard lock(mutex);
      latencies.push_back((t.sent - t.captured) * 1000);
      grabs.push_back((t.grabbed - t.captured) * 1000);
      converts.push_back((t.converted - t.grabbed) * 1000);
      waits.push_back((t.encodeStarted - t.converted) * 1000);
      encodes.push_back((t.sent - t.encodeStarted) * 1000);
    };
    screen.startAnimation();
    std::this_thread::sleep_for(1s);
    // A client screen that asks for 1590x994 at balanced quality.
    if (auto error = streamer->start(LH::Quality::balanced, 2532, 1170)) {
      screen.stopAnimation();
      return state.SkipWithError(error->description.c_str());
    }
    std::this_thread::sleep_for(1s);  // warm-up
    {
      std::lock_guard lock(mutex);
      latencies.clear();
      grabs.clear();
      converts.clear();
      waits.clear();
      encodes.clear();
    }
    const int64_t frames0 = frames, bytes0 = bytes;
    const double cpu0 = selfCpu(), server0 = processCpu(screen.server());
    const double t0 = LH::Clock::system().uptime();
    std::this_thread::sleep_for(std::chrono::duration<double>(runSeconds));
    const double elapsed = LH::Clock::system().uptime() - t0;
    const double cpu = selfCpu() - cpu0, serverCpu = processCpu(screen.server()) - server0;
    const int64_t movingFrames = frames - frames0, movingBytes = bytes - bytes0;
    screen.stopAnimation();
    const double animator = screen.animatorCpu();

    // Still screen: after the refinement passes no further encodes, and little CPU.
    std::this_thread::sleep_for(3s);
    const int64_t settled = frames;
    const double stillCpu0 = selfCpu(), still0 = LH::Clock::system().uptime();
    std::this_thread::sleep_for(3s);
    const double stillCpu = (selfCpu() - stillCpu0) / (LH::Clock::system().uptime() - still0);
    const int64_t stillEncodes = frames - settled;
    streamer->stop();

    const std::string file = std::string(dir) + "/host.hevc";
    std::vector<double> lat;
    {
      std::lock_guard lock(mutex);
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(annexB.data()), long(annexB.size()));
      lat = latencies;
      state.counters["grab_p50_ms"] = percentile(grabs, 0.5);
      state.counters["convert_p50_ms"] = percentile(converts, 0.5);
      state.counters["queue_p50_ms"] = percentile(waits, 0.5);
      state.counters["encode_p50_ms"] = percentile(encodes, 0.5);
      state.counters["encode_p95_ms"] = percentile(encodes, 0.95);
    }
    const auto numbers = pictureNumbers(file);
    state.counters["fps"] = double(movingFrames) / elapsed;
    state.counters["unique_fps"] = double(uniqueCount(numbers, size_t(frames0), size_t(frames0 + movingFrames))) / elapsed;
    state.counters["decoded_all"] = numbers.size() == size_t(frames) ? 1 : 0;
    state.counters["cpu_s_per_s"] = std::max(0.0, cpu - animator) / elapsed;
    state.counters["xvfb_cpu_s_per_s"] = serverCpu / elapsed;
    state.counters["p50_ms"] = percentile(lat, 0.5);
    state.counters["p95_ms"] = percentile(lat, 0.95);
    state.counters["kbps"] = double(movingBytes) * 8 / elapsed / 1000;
    state.counters["target_kbps"] = targetBitrate / 1000;
    state.counters["peak_rss_MB"] = double(peakRssKb()) / 1024;
    state.counters["still_encodes"] = double(stillEncodes);
    state.counters["still_cpu_s_per_s"] = stillCpu;
  }
  std::filesystem::remove_all(dir);
}

void FFmpegPipeline(benchmark::State& state) {
  Screen& screen = sharedScreen();
  if (!screen.ok()) return state.SkipWithError("Xvfb did not start");
  char dir[] = "/tmp/lhbench.XXXXXX";
  if (!mkdtemp(dir)) return state.SkipWithError("no temporary folder");
  const std::string out = std::string(dir) + "/out.hevc", err = std::string(dir) + "/ffmpeg.log";
  for (auto _ : state) {
    screen.startAnimation();
    std::this_thread::sleep_for(1s);
    const double server0 = processCpu(screen.server());
    const double t0 = LH::Clock::system().uptime();
    pid_t pid = spawn({"ffmpeg", "-nostdin", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
                       "-video_size", "2880x1800", "-i", screen.display(), "-vf", "scale=1590:994", "-c:v", "libx265",
                       "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "4000k", "-t",
                       std::to_string(int(runSeconds)), "-f", "hevc", out},
                      err.c_str());
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double elapsed = LH::Clock::system().uptime() - t0;
    const double serverCpu = processCpu(screen.server()) - server0;
    screen.stopAnimation();
    std::ifstream log(err);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const std::regex framePattern(R"(frame=\s*(\d+))");
    double frames = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), framePattern);
         it != std::sregex_iterator(); ++it)
      frames = std::stod((*it)[1]);
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    const double size = double(std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0);
    const auto numbers = pictureNumbers(out);
    state.counters["fps"] = frames / runSeconds;
    state.counters["unique_fps"] = double(uniqueCount(numbers, 0, numbers.size())) / runSeconds;
    state.counters["cpu_s_per_s"] = cpu / elapsed;
    state.counters["xvfb_cpu_s_per_s"] = serverCpu / elapsed;
    state.counters["kbps"] = size * 8 / runSeconds / 1000;
    state.counters["target_kbps"] = targetBitrate / 1000;
    state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(HostPipeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(FFmpegPipeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
