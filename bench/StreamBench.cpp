// The host's streaming pipeline beside x265 alone, on a private 2880x1800 Xvfb screen with a
// deterministic animation; output 1590x994, balanced (4 Mbit/s cap, 60 fps).
//
// Capture, Pattern: the reference (the bare encoder), x265 through its own API with the host's
//   settings (SAO as the preset sets it) and as many threads as it wants, encoding the same pictures back to back from memory (the animation
//   captured once, or the test pattern drawn once), half before and half after the host itself
//   captures the live animation or runs its test pattern. Both share one run, so a loaded machine
//   slows both; each run records the load average. Capture also runs FFmpegPipeline's command on
//   the same screen between the two halves (ff_* counters). goal_* counters hold at 1 or less.
// Switches: x265 settings changed one at a time, encoding the captured animation in turns of a
//   few pictures so every setting meets the same load: speed, CPU per picture, latency, pictures
//   held back, bit rate and luma PSNR of the decoded stream against the source pictures.
// RateForms: the host's CRF-under-a-ceiling against x265's preset with plain average rate at the
//   host's bit rate, and higher CRFs, in turns: PSNR and work per picture.
// EncoderChurn/*: heap left behind per encoder opened and closed, for the host's settings and
//   the SAO variants.
// SessionChurn: heap left behind per session of the same size through the streamer.
// QualityChurn/0, /1: resident size added by 60 sessions through the streamer at one quality (0)
//   and alternating the three (1), after a warm-up of each, and by 60 more; then the resident
//   size once the kept encoders have gone for lack of runs.
// FFmpegPipeline: FFmpeg's x11grab -> libx265 on the same screen, the outside baseline.
// still_encodes: pictures encoded in 3 s of a still screen but for a small window repainting the
//   stream's rates four times a second on the capture's quiet area (0 is the goal).
//
// Capture/N: N other than 0 sets the host encoder's pool size (0: as the host sizes it). Capture
// prints one line of the side-by-side figures and their limits on stderr.
// Repeat whole runs for medians (--benchmark_repetitions runs one benchmark's repetitions back to
// back). The two budgets:
//   all cores:  StreamBench --benchmark_filter='^Capture/0/'
//   two CPUs:   taskset -c 0,1 StreamBench --benchmark_filter='^Capture/0/'
// goal_p50 and goal_p95 hold capture-to-send latency against one and 1.5 intervals of the unique
// frame rate reached.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <x265.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
#include "streaming/HevcEncoder.h"
#include "streaming/ScreenStreamer.h"
#include "streaming/StreamDecoder.h"
#include "streaming/TestPattern.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr double runSeconds = 10;
constexpr double referenceSeconds = 5;
constexpr int64_t targetBitrate = 4'000'000;
constexpr int fps = 60;
constexpr size_t referencePictures = 60;
constexpr double switchSeconds = 4;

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

double cpuClock(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double selfCpu() { return cpuClock(CLOCK_PROCESS_CPUTIME_ID); }
double threadCpu() { return cpuClock(CLOCK_THREAD_CPUTIME_ID); }
double now() { return LH::Clock::system().uptime(); }
double load1() {
  double loads[3] = {0, 0, 0};
  return getloadavg(loads, 1) == 1 ? loads[0] : 0;
}
long peakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

constexpr int screenWidth = 2880, screenHeight = 1800;
constexpr int markerBlock = 80, markerTop = 1700;
constexpr int outWidth = 1590, outHeight = 994;

// The animation's picture number from its marker blocks in a 1590x994 luma plane.
int markerNumber(const uint8_t* luma, int stride) {
  const double scale = double(outWidth) / screenWidth;
  int k = 0;
  for (int bit = 0; bit < 16; ++bit) {
    int x = int((bit * markerBlock + markerBlock / 2) * scale), y = int((markerTop + markerBlock / 2) * scale);
    if (luma[size_t(y) * size_t(stride) + size_t(x)] > 128) k |= 1 << bit;
  }
  return k;
}

// The test pattern's square: its left edge on a row through its middle, -1 when not found.
int squareEdge(const uint8_t* luma, int width, int height) {
  const double side = width * 0.08;
  const int row = height - int(height * 0.45 + side / 2);
  for (int x = 0; x < width; ++x)
    if (luma[size_t(row) * size_t(width) + size_t(x)] > 120) return x;
  return -1;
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
                     "exec Xvfb -displayfd " + std::to_string(fds[1]) + " -screen 0 " + std::to_string(screenWidth) +
                         "x" + std::to_string(screenHeight) + "x24 -nolisten tcp -noreset"});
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
    thread_ = std::thread([this] { animate(); });
    std::lock_guard lock(mutex_);
    clock_ = 0;
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  void stopAnimation() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    clock_ = 0;
  }
  // CPU seconds of the animation thread so far (its drawing is not the host's cost).
  double animatorCpu() {
    std::lock_guard lock(mutex_);
    return clock_ ? cpuClock(clock_) : 0;
  }

 private:
  void animate() {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    uint32_t window = xcb_generate_id(c), gc = xcb_generate_id(c);
    uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screenWidth, screenHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, window);
    xcb_create_gc(c, gc, window, 0, nullptr);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t k = 0; !stop_; ++k) {
      for (int i = 0; i < 24; ++i) {
        uint32_t colour = ((k * 7 + uint32_t(i) * 40) & 0xff) << 16 | ((k * 3 + uint32_t(i) * 90) & 0xff) << 8 |
                          ((uint32_t(i) * 23) & 0xff);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{int16_t((k * 12 + uint32_t(i) * 120) % screenWidth), int16_t(i * 75), 240, 75};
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
    xcb_disconnect(c);
  }

  pid_t server_ = -1;
  std::string display_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  clockid_t clock_ = 0;
};

Screen& sharedScreen() {
  static Screen screen;
  return screen;
}

// A small window like the host's own showing the stream's rates: repainted four times a second
// while it lives. Its rectangle is the capture's quiet area.
class RatesWindow {
 public:
  static constexpr LH::ScreenRect rect{2400, 100, 300, 60};
  explicit RatesWindow(const std::string& display) {
    thread_ = std::thread([this, display] {
      xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
      xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
      uint32_t window = xcb_generate_id(c), gc = xcb_generate_id(c);
      uint32_t values[] = {screen->black_pixel, 1};
      xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(rect.x), int16_t(rect.y),
                        uint16_t(rect.width), uint16_t(rect.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                        screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
      xcb_map_window(c, window);
      xcb_create_gc(c, gc, window, 0, nullptr);
      for (uint32_t k = 0; !stop_; ++k) {
        uint32_t colour = (k * 40) & 0xff;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{int16_t(k % 10 * 30), 0, 30, uint16_t(rect.height)};
        xcb_poly_fill_rectangle(c, window, gc, 1, &r);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        std::this_thread::sleep_for(250ms);
      }
      xcb_disconnect(c);
    });
  }
  ~RatesWindow() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// MARK: the pictures the reference encodes

// The live animation through the host's own capture and conversion, each animation picture once.
const std::vector<LH::PictureRef>& capturedAnimation() {
  static std::vector<LH::PictureRef> pictures = [] {
    std::vector<LH::PictureRef> result;
    Screen& screen = sharedScreen();
    if (!screen.ok()) return result;
    LH::X11Capture capture(screen.display());
    auto display = capture.mainDisplay();
    if (!display) return result;
    LH::CaptureConfig config;
    config.width = outWidth;
    config.height = outHeight;
    std::mutex mutex;
    std::condition_variable done;
    int last = -1;
    screen.startAnimation();
    std::this_thread::sleep_for(500ms);
    auto stream = capture.start(
        *display, config,
        [&](LH::CaptureSample sample) {
          if (sample.status != LH::FrameStatus::complete || !sample.picture) return;
          const int number = markerNumber(sample.picture->y.data(), sample.picture->width);
          std::lock_guard lock(mutex);
          if (number == last || result.size() >= referencePictures) return;
          last = number;
          result.push_back(sample.picture);
          if (result.size() == referencePictures) done.notify_all();
        },
        [](std::string) {});
    {
      std::unique_lock lock(mutex);
      done.wait_for(lock, 60s, [&] { return result.size() >= referencePictures; });
    }
    stream->stop();
    screen.stopAnimation();
    return result;
  }();
  return pictures;
}

const std::vector<LH::PictureRef>& patternPictures() {
  static std::vector<LH::PictureRef> pictures = [] {
    std::vector<LH::PictureRef> result;
    for (size_t i = 0; i < referencePictures; ++i)
      result.push_back(LH::TestPattern::toI420(LH::TestPattern::draw(int64_t(i), outWidth, outHeight, nullptr)));
    return result;
  }();
  return pictures;
}

// MARK: the reference

struct EncodeFigures {
  double fps = 0;       // pictures per second of back-to-back encoding
  double cpuMs = 0;     // CPU of the whole process per picture
  double p50 = 0, p95 = 0;  // picture in to its packet out
  double kbps = 0;      // at 60 pictures a second
  double psnr = 0;      // mean luma PSNR of the decoded pictures, dB
  double held = 0;      // encode calls a picture waits in the encoder for its packet
  bool ok = false;
};

double lumaPsnr(const LH::I420Picture& source, const std::vector<uint8_t>& decoded) {
  if (decoded.size() != source.y.size()) return 0;
  double sum = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const int d = int(source.y[i]) - int(decoded[i]);
    sum += double(d * d);
  }
  const double mse = sum / double(decoded.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The reference's pool: a worker per core, as x265 sizes it when asked for nothing.
void allCores(x265_param* p) { p->numaPools = nullptr; }

// One x265 encoder with the host's settings (changed by `tweak`) working through the pictures,
// played forwards and backwards so the motion never jumps. step() encodes a few pictures at a
// time, so several encoders can take turns and share whatever the machine's load does.
class EncoderRun {
 public:
  EncoderRun(const std::vector<LH::PictureRef>& pictures, const std::function<void(x265_param*)>& tweak, bool psnr)
      : pictures_(pictures), psnr_(psnr) {
    if (pictures.size() < 2) return;
    param_ = x265_param_alloc();
    x265_param_default(param_);
    if (!LH::HevcEncoder::hostParams(param_, pictures[0]->width, pictures[0]->height, fps, targetBitrate)) return;
    if (tweak) tweak(param_);
    encoder_ = x265_encoder_open(param_);
    confinement_.confine();  // a CPU budget given by taskset holds for x265's workers too
    if (!encoder_ || !psnr) return;
    // PSNR as a client sees it: FFmpeg decodes the stream, on this thread, outside the figures.
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    std::vector<LH::Bytes> sets;
    if (x265_encoder_headers(encoder_, &nals, &count) >= 0)
      for (uint32_t i = 0; i < count; ++i)
        if (nals[i].sizeBytes > 4) sets.emplace_back(nals[i].payload + 4, nals[i].payload + nals[i].sizeBytes);
    decoder_.setFormat(LH::ScreenStreamer::videoFormatPayload(sets));
  }
  ~EncoderRun() {
    if (encoder_) x265_encoder_close(encoder_);
    if (param_) x265_param_free(param_);
  }
  bool ok() const { return encoder_ && !failed_; }
  double busy() const { return busy_; }

  // Encodes `count` pictures; the first `warmUp` pictures of the run count for nothing.
  void step(size_t count) {
    if (!ok()) return;
    double cpu0 = k_ >= warmUp ? selfCpu() : -1;
    double outside = 0;  // decoding for PSNR
    for (size_t i = 0; i < count; ++i, ++k_) {
      if (k_ == warmUp) {
        cpu0 = selfCpu();
        outside = 0;
      }
      const size_t n = pictures_.size(), period = 2 * n - 2;
      auto sourceOf = [&](size_t k) -> const LH::I420Picture& {
        return *pictures_[k % period < n ? k % period : period - k % period];
      };
      const LH::I420Picture& source = sourceOf(k_);
      x265_picture in, out;
      x265_picture_init(param_, &in);
      x265_picture_init(param_, &out);
      in.colorSpace = X265_CSP_I420;
      in.bitDepth = 8;
      in.planes[0] = const_cast<uint8_t*>(source.y.data());
      in.planes[1] = const_cast<uint8_t*>(source.u.data());
      in.planes[2] = const_cast<uint8_t*>(source.v.data());
      in.stride[0] = source.width;
      in.stride[1] = in.stride[2] = source.chromaWidth();
      in.pts = int64_t(k_);
      in.sliceType = k_ == 0 ? X265_TYPE_IDR : X265_TYPE_AUTO;
      x265_nal* nals = nullptr;
      uint32_t got = 0;
      const double t0 = now();
      handedIn_.push_back(t0);
      const int status = x265_encoder_encode(encoder_, &nals, &got, &in, &out);
      const double t1 = now();
      if (k_ == 0) confinement_.confine();
      if (status < 0) {
        failed_ = true;
        return;
      }
      if (k_ >= warmUp) busy_ += t1 - t0;
      if (status == 0) continue;
      // Latency runs from handing a picture in to getting its packet out: some settings hold a
      // picture back until the next call.
      const size_t outK = size_t(out.pts);
      if (psnr_) {
        const double c0 = threadCpu();
        LH::Bytes data;
        for (uint32_t j = 0; j < got; ++j) data.insert(data.end(), nals[j].payload, nals[j].payload + nals[j].sizeBytes);
        const bool decoded = decoder_.decode(LH::ScreenStreamer::videoFramePayload(firstOut_, uint64_t(outK), data));
        if (outK >= warmUp) {
          psnrSum_ += decoded ? lumaPsnr(sourceOf(outK), decoder_.luma()) : 0;
          ++psnrFrames_;
        }
        outside += threadCpu() - c0;
      }
      firstOut_ = false;
      if (outK < warmUp || outK >= handedIn_.size()) continue;
      held_ += double(k_ - outK);
      ++outputs_;
      // A picture handed in before this turn waited through the others' turns: its time says
      // nothing about this setting.
      if (outK + i >= k_) latencies_.push_back((t1 - handedIn_[outK]) * 1000);
      for (uint32_t j = 0; j < got; ++j) bytes_ += nals[j].sizeBytes;
    }
    if (cpu0 >= 0) cpu_ += selfCpu() - cpu0 - outside;
  }

  EncodeFigures figures() const {
    EncodeFigures f;
    const double frames = double(outputs_);
    if (!ok() || frames == 0) return f;
    f.ok = true;
    f.fps = frames / busy_;
    f.cpuMs = cpu_ / frames * 1000;
    f.p50 = percentile(latencies_, 0.5);
    f.p95 = percentile(latencies_, 0.95);
    f.kbps = bytes_ * 8 / frames * fps / 1000;
    f.psnr = psnrFrames_ ? psnrSum_ / double(psnrFrames_) : 0;
    f.held = held_ / frames;
    return f;
  }

 private:
  static constexpr size_t warmUp = 20;
  const std::vector<LH::PictureRef>& pictures_;
  bool psnr_;
  LH::HevcEncoder::WorkerConfinement confinement_;
  x265_param* param_ = nullptr;
  x265_encoder* encoder_ = nullptr;
  bool failed_ = false;
  LHTest::StreamDecoder decoder_;
  size_t k_ = 0;
  bool firstOut_ = true;
  std::vector<double> handedIn_, latencies_;
  double busy_ = 0, cpu_ = 0, bytes_ = 0, psnrSum_ = 0;
  size_t psnrFrames_ = 0, outputs_ = 0;
  double held_ = 0;
};

// MARK: the outside baseline's run

struct FFmpegFigures {
  double fps = 0, uniqueFps = 0, cpuPerS = 0, cpuMs = 0, cpuMsUnique = 0, xvfbCpu = 0, kbps = 0, rssMb = 0;
  std::string error;
};

// x11grab -> scale -> libx265 ultrafast/zerolatency on the animated screen, as a user would run it.
FFmpegFigures runFFmpeg(Screen& screen) {
  FFmpegFigures f;
  char dir[] = "/tmp/lhbench.XXXXXX";
  if (!mkdtemp(dir)) {
    f.error = "no temporary folder";
    return f;
  }
  const std::string out = std::string(dir) + "/out.hevc", err = std::string(dir) + "/ffmpeg.log";
  screen.startAnimation();
  std::this_thread::sleep_for(1s);
  const double server0 = processCpu(screen.server());
  const double t0 = now();
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
                                   "-video_size", "2880x1800", "-i", screen.display(), "-vf", "scale=1590:994",
                                   // The host's output form (Main, 4:2:0; on x11grab's BGR0 FFmpeg
                                   // would encode 4:4:4 RGB), and every grabbed picture once: with
                                   // the default constant rate the copies it inserts when behind
                                   // took the encoder's time, and on a loaded machine it fell to
                                   // about one new picture a second.
                                   "-pix_fmt", "yuv420p", "-fps_mode", "passthrough", "-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "4000k", "-t",
                                   std::to_string(int(runSeconds))};
  // LHBENCH_FFMPEG_ARGS: more output options, blank-separated, to try other forms of the command.
  if (const char* extra = std::getenv("LHBENCH_FFMPEG_ARGS")) {
    std::istringstream words(extra);
    for (std::string w; words >> w;) args.push_back(w);
  }
  args.insert(args.end(), {"-f", "hevc", out});
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  pid_t pid = spawn(args, err.c_str());
  // x265 moves its workers onto every CPU, out of a CPU budget given by taskset: hold FFmpeg's
  // threads to the budget as the host holds its own.
  cpu_set_t allowed;
  const bool budget = sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) < get_nprocs_conf();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    std::error_code ec;
    if (budget)
      for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        sched_setaffinity(std::stoi(task.path().filename()), sizeof allowed, &allowed);
    std::this_thread::sleep_for(50ms);
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const double elapsed = now() - t0;
  const double serverCpu = processCpu(screen.server()) - server0;
  screen.stopAnimation();
  std::ifstream log(err);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  const std::regex framePattern(R"(frame=\s*(\d+))");
  double frames = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), framePattern); it != std::sregex_iterator(); ++it)
    frames = std::stod((*it)[1]);
  auto seconds = [](const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  const double cpu = seconds(usage) - seconds(before);
  const double size = double(std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0);
  // The picture numbers of every decoded picture, through the ffmpeg tool.
  std::vector<int> numbers;
  if (FILE* pipe = popen(("ffmpeg -v error -i " + out + " -f rawvideo -pix_fmt gray -").c_str(), "r")) {
    std::vector<uint8_t> frame(size_t(outWidth) * outHeight);
    while (fread(frame.data(), 1, frame.size(), pipe) == frame.size()) numbers.push_back(markerNumber(frame.data(), outWidth));
    pclose(pipe);
  }
  std::sort(numbers.begin(), numbers.end());
  const size_t unique = size_t(std::unique(numbers.begin(), numbers.end()) - numbers.begin());
  // LHBENCH_KEEP: leave FFmpeg's output and log behind to look at.
  if (std::getenv("LHBENCH_KEEP")) fprintf(stderr, "kept %s\n", dir);
  else std::filesystem::remove_all(dir);
  if (frames == 0) f.error = "ffmpeg encoded nothing";
  f.fps = frames / runSeconds;
  f.uniqueFps = double(unique) / runSeconds;
  f.cpuPerS = cpu / elapsed;
  f.cpuMs = frames > 0 ? cpu / frames * 1000 : 0;
  f.cpuMsUnique = unique > 0 ? cpu / double(unique) * 1000 : 0;
  f.xvfbCpu = serverCpu / elapsed;
  f.kbps = size * 8 / runSeconds / 1000;
  f.rssMb = double(usage.ru_maxrss) / 1024;
  return f;
}

// MARK: the host

struct HostFigures {
  double fps = 0, uniqueFps = 0, cpuMs = 0, p50 = 0, p95 = 0, kbps = 0, xvfbCpu = 0;
  double grab = 0, convert = 0, queue = 0, encode50 = 0, encode95 = 0, idle = 0;
  double grab95 = 0, convert95 = 0, queue95 = 0;
  double cpuMsUnique = 0;
  double sourceCpuMs = 0, encoderCpuMs = 0;  // per delivered frame
  double stillEncodes = -1, stillCpu = 0;
  bool decodedAll = false;
  std::string error;
};

// CPU seconds so far of this process's threads, by thread name.
std::map<std::string, double> threadCpus() {
  std::map<std::string, double> m;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::string name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    m[name] += ticks / double(sysconf(_SC_CLK_TCK));
  }
  return m;
}

HostFigures runHost(Screen& screen, bool pattern) {
  HostFigures f;
  char dir[] = "/tmp/lhbench.XXXXXX";
  if (!mkdtemp(dir)) {
    f.error = "no temporary folder";
    return f;
  }
  LH::Log::setFile(std::string(dir) + "/host.log");
  LH::Settings settings(std::string(dir) + "/settings.json");
  settings.set("testPattern", pattern);
  auto quiet = std::make_shared<LH::QuietArea>();
  auto streamer = LH::ScreenStreamer::create(std::make_shared<LH::X11Capture>(screen.display(), quiet), &settings);
  std::mutex mutex;
  std::vector<double> latencies, grabs, converts, waits, encodes;
  struct Message {
    LH::MessageType type;
    LH::Bytes payload;
  };
  std::vector<Message> received;
  std::atomic<int64_t> frames{0}, bytes{0};
  streamer->onMessage = [&](int64_t, LH::MessageType type, const LH::Bytes& payload) {
    std::lock_guard lock(mutex);
    if (type == LH::MessageType::videoFrame) {
      ++frames;
      bytes += int64_t(payload.size());
    }
    if (type != LH::MessageType::displayInfo) received.push_back({type, payload});
  };
  std::vector<LH::ScreenStreamer::Timeline> timelines;
  streamer->onTimeline = [&](const LH::ScreenStreamer::Timeline& t) {
    std::lock_guard lock(mutex);
    timelines.push_back(t);
    latencies.push_back((t.sent - t.captured) * 1000);
    grabs.push_back((t.grabbed - t.captured) * 1000);
    converts.push_back((t.converted - t.grabbed) * 1000);
    waits.push_back((t.encodeStarted - t.converted) * 1000);
    encodes.push_back((t.sent - t.encodeStarted) * 1000);
  };
  if (!pattern) screen.startAnimation();
  std::this_thread::sleep_for(1s);
  // A client screen that asks for 1590x994 at balanced quality.
  if (auto error = streamer->start(LH::Quality::balanced, 2532, 1170)) {
    screen.stopAnimation();
    f.error = error->description;
    return f;
  }
  std::this_thread::sleep_for(1s);  // warm-up
  size_t first = 0;
  {
    std::lock_guard lock(mutex);
    latencies.clear();
    grabs.clear();
    converts.clear();
    waits.clear();
    encodes.clear();
    timelines.clear();
    first = received.size();
  }
  const int64_t frames0 = frames, bytes0 = bytes;
  auto threads0 = threadCpus();
  const double cpu0 = selfCpu() - screen.animatorCpu(), server0 = processCpu(screen.server());
  const double t0 = now();
  std::this_thread::sleep_for(std::chrono::duration<double>(runSeconds));
  const double elapsed = now() - t0;
  const double cpu = selfCpu() - screen.animatorCpu() - cpu0, serverCpu = processCpu(screen.server()) - server0;
  const int64_t movingFrames = frames - frames0, movingBytes = bytes - bytes0;
  // Capture and conversion run on the threads named capture*; x265's workers are named after the
  // streamer queue that made them.
  for (auto& [name, v] : threadCpus()) {
    const double ms = movingFrames ? (v - threads0[name]) / double(movingFrames) * 1000 : 0;
    if (name.rfind("capture", 0) == 0 || name == "stream-pattern") f.sourceCpuMs += ms;
    if (name == "streamer") f.encoderCpuMs += ms;
  }
  size_t last = 0;
  {
    std::lock_guard lock(mutex);
    last = received.size();
  }
  if (!pattern) {
    // Still screen but for a window showing the rates, as the host's own does, on the quiet
    // area: after the refinement passes no further encodes, and little CPU.
    quiet->set({RatesWindow::rect});
    RatesWindow rates(screen.display());
    screen.stopAnimation();
    std::this_thread::sleep_for(3s);
    const int64_t settled = frames;
    const double stillCpu0 = selfCpu(), still0 = now();
    std::this_thread::sleep_for(3s);
    f.stillCpu = (selfCpu() - stillCpu0) / (now() - still0);
    f.stillEncodes = double(frames - settled);
  }
  streamer->stop();

  // The stream as a client gets it: every frame decodes, and the pictures in the measured window
  // tell how many of them showed something new.
  LHTest::StreamDecoder decoder;
  f.decodedAll = true;
  std::vector<int> seen;
  for (size_t i = 0; i < received.size(); ++i) {
    const auto& m = received[i];
    if (m.type == LH::MessageType::videoFormat) {
      f.decodedAll = decoder.setFormat(m.payload) && f.decodedAll;
      continue;
    }
    const int before = decoder.decoded();
    if (!decoder.decode(m.payload) || decoder.decoded() != before + 1) {
      f.decodedAll = false;
      continue;
    }
    if (i < first || i >= last) continue;
    seen.push_back(pattern ? squareEdge(decoder.luma().data(), decoder.width(), decoder.height())
                           : markerNumber(decoder.luma().data(), decoder.width()));
  }
  size_t unique = 0;
  if (pattern) {
    // The square moves with every picture drawn: each change of position is a new picture.
    for (size_t i = 0; i < seen.size(); ++i) unique += (i == 0 || seen[i] != seen[i - 1]) ? 1 : 0;
  } else {
    std::sort(seen.begin(), seen.end());
    unique = size_t(std::unique(seen.begin(), seen.end()) - seen.begin());
  }
  std::lock_guard lock(mutex);
  f.fps = double(movingFrames) / elapsed;
  f.uniqueFps = double(unique) / elapsed;
  f.cpuMs = movingFrames ? std::max(0.0, cpu) / double(movingFrames) * 1000 : 0;
  f.cpuMsUnique = unique ? std::max(0.0, cpu) / double(unique) * 1000 : 0;
  f.xvfbCpu = serverCpu / elapsed;
  f.p50 = percentile(latencies, 0.5);
  f.p95 = percentile(latencies, 0.95);
  f.kbps = double(movingBytes) * 8 / elapsed / 1000;
  f.grab = percentile(grabs, 0.5);
  f.convert = percentile(converts, 0.5);
  f.queue = percentile(waits, 0.5);
  f.grab95 = percentile(grabs, 0.95);
  f.convert95 = percentile(converts, 0.95);
  f.queue95 = percentile(waits, 0.95);
  f.encode50 = percentile(encodes, 0.5);
  f.encode95 = percentile(encodes, 0.95);
  // How long the encoder waited for the next new picture after sending one.
  std::vector<double> idle;
  for (size_t i = 1; i < timelines.size(); ++i) idle.push_back((timelines[i].encodeStarted - timelines[i - 1].sent) * 1000);
  f.idle = percentile(idle, 0.5);
  std::filesystem::remove_all(dir);
  return f;
}

// The host and its reference in one run: the figures and how they stand against the goals
// (a ratio of 1 or less in each goal_ counter holds).
void HostBeside(benchmark::State& state, bool pattern) {
  Screen& screen = sharedScreen();
  if (!screen.ok()) return state.SkipWithError("Xvfb did not start");
  const auto& pictures = pattern ? patternPictures() : capturedAnimation();
  if (pictures.size() < referencePictures) return state.SkipWithError("could not capture the animation");
  for (auto _ : state) {
    // The reference runs half before the host and half after it, so a load that changes during
    // the run weighs on both alike.
    const double loadBefore = load1();
    EncoderRun reference(pictures, allCores, false);
    while (reference.ok() && reference.busy() < referenceSeconds / 2) reference.step(10);
    const HostFigures host = runHost(screen, pattern);
    // What a user would run instead, on the same animated screen, between the same halves.
    const FFmpegFigures ff = pattern ? FFmpegFigures{} : runFFmpeg(screen);
    while (reference.ok() && reference.busy() < referenceSeconds) reference.step(10);
    const EncodeFigures ref = reference.figures();
    const double loadAfter = load1();
    if (!ref.ok) return state.SkipWithError("the reference encoder did not run");
    if (!host.error.empty()) return state.SkipWithError(host.error.c_str());
    if (!ff.error.empty()) return state.SkipWithError(ff.error.c_str());
    auto& c = state.counters;
    c["load1"] = (loadBefore + loadAfter) / 2;
    c["ref_fps"] = ref.fps;
    c["ref_cpu_ms"] = ref.cpuMs;
    c["ref_p95_ms"] = ref.p95;
    c["ref_kbps"] = ref.kbps;
    c["fps"] = host.fps;
    c["unique_fps"] = host.uniqueFps;
    c["cpu_ms"] = host.cpuMs;
    c["cpu_ms_per_unique"] = host.cpuMsUnique;
    c["p50_ms"] = host.p50;
    c["p95_ms"] = host.p95;
    c["kbps"] = host.kbps;
    c["xvfb_cpu_s_per_s"] = host.xvfbCpu;
    c["grab_p50_ms"] = host.grab;
    c["convert_p50_ms"] = host.convert;
    c["queue_p50_ms"] = host.queue;
    c["grab_p95_ms"] = host.grab95;
    c["convert_p95_ms"] = host.convert95;
    c["queue_p95_ms"] = host.queue95;
    c["encode_p50_ms"] = host.encode50;
    c["encode_p95_ms"] = host.encode95;
    c["encoder_idle_p50_ms"] = host.idle;
    c["source_cpu_ms"] = host.sourceCpuMs;
    c["encoder_cpu_ms"] = host.encoderCpuMs;
    c["decoded_all"] = host.decodedAll ? 1 : 0;
    if (!pattern) {
      c["still_encodes"] = host.stillEncodes;
      c["still_cpu_s_per_s"] = host.stillCpu;
    }
    c["peak_rss_MB"] = double(peakRssKb()) / 1024;
    const double interval = host.uniqueFps > 0 ? 1000 / host.uniqueFps : 1e9;
    c["goal_fps"] = host.uniqueFps > 0 ? 0.9 * std::min(60.0, ref.fps) / host.uniqueFps : 99;
    c["goal_p50"] = host.p50 / interval;
    c["goal_p95"] = host.p95 / (1.5 * interval);
    if (!pattern) {
      c["ff_unique_fps"] = ff.uniqueFps;
      c["ff_cpu_ms_per_unique"] = ff.cpuMsUnique;
      c["ff_cpu_s_per_s"] = ff.cpuPerS;
      c["ff_kbps"] = ff.kbps;
      c["ff_xvfb_cpu_s_per_s"] = ff.xvfbCpu;
      c["goal_ff_fps"] = host.uniqueFps > 0 ? ff.uniqueFps / host.uniqueFps : 99;
      c["goal_ff_cpu"] = ff.cpuMsUnique > 0 ? host.cpuMsUnique / ff.cpuMsUnique : 99;
      // One line to read beside the others: the side-by-side figures and their limits.
      cpu_set_t cpus;
      const int allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
      fprintf(stderr,
              "side by side on %d CPUs, load %.2f: unique fps host %.1f, FFmpeg %.1f (ratio %.2f, goal >= 1), bare "
              "x265 %.1f; CPU per unique frame %.1f ms against FFmpeg's %.1f (ratio %.2f, goal <= 1); capture to "
              "send p50 %.1f ms (limit %.1f), p95 %.1f ms (limit %.1f); %g encodes on a still screen\n",
              allowed, c["load1"].value, host.uniqueFps, ff.uniqueFps, ff.uniqueFps > 0 ? host.uniqueFps / ff.uniqueFps : 0,
              ref.fps, host.cpuMsUnique, ff.cpuMsUnique, ff.cpuMsUnique > 0 ? host.cpuMsUnique / ff.cpuMsUnique : 0,
              host.p50, interval, host.p95, 1.5 * interval, host.stillEncodes);
    }
  }
}

// The argument, when not 0, sets the host encoder's pool size.
void Capture(benchmark::State& state) {
  LH::HevcEncoder::setPoolSize(int(state.range(0)));
  HostBeside(state, false);
  LH::HevcEncoder::setPoolSize(0);
}
void Pattern(benchmark::State& state) { HostBeside(state, true); }


// MARK: x265 settings one at a time

struct Switch {
  const char* name;
  std::function<void(x265_param*)> tweak;
};

const std::vector<Switch>& switches() {
  static const std::vector<Switch> list = {
      // The host's settings as they stand; each other line changes one thing.
      {"host", nullptr},
      {"pool2", [](x265_param* p) { p->numaPools = "2"; }},
      {"pool6", [](x265_param* p) { p->numaPools = "6"; }},
      {"all", allCores},
      {"no_wavefront", [](x265_param* p) { p->bEnableWavefront = 0; }},
      {"slices2", [](x265_param* p) { p->maxSlices = 2; }},
      {"slices4", [](x265_param* p) { p->maxSlices = 4; }},
      {"lookahead_slices0", [](x265_param* p) { p->lookaheadSlices = 0; }},
      {"lookahead_slices4", [](x265_param* p) { p->lookaheadSlices = 4; }},
      // The host's earlier SAO settings: limited, and on every picture in full.
      {"sao_limited", [](x265_param* p) { p->bEnableSAO = p->bLimitSAO = 1; }},
      {"sao_full", [](x265_param* p) { p->bEnableSAO = 1; }},
      {"ctu16", [](x265_param* p) { p->maxCUSize = 16; }},
      {"ctu64", [](x265_param* p) { p->maxCUSize = 64; }},
      {"me16", [](x265_param* p) { p->searchRange = 16; }},
      {"ctu64_me16", [](x265_param* p) {
         p->maxCUSize = 64;
         p->searchRange = 16;
       }},
      {"no_tmvp", [](x265_param* p) { p->bEnableTemporalMvp = 0; }},
      {"rd1", [](x265_param* p) { p->rdLevel = 1; }},
  };
  return list;
}

// Settings on the captured animation, taking turns a few pictures at a time so that each meets
// the same load; one line per setting.
void inTurns(benchmark::State& state, const std::vector<Switch>& list) {
  const auto& pictures = capturedAnimation();
  if (pictures.size() < referencePictures) return state.SkipWithError("could not capture the animation");
  for (auto _ : state) {
    const double loadBefore = load1();
    std::vector<std::unique_ptr<EncoderRun>> runs;
    for (const auto& s : list) runs.push_back(std::make_unique<EncoderRun>(pictures, s.tweak, true));
    for (bool more = true; more;) {
      more = false;
      for (auto& run : runs)
        if (run->ok() && run->busy() < switchSeconds) {
          run->step(12);
          more = true;
        }
    }
    const double load = (loadBefore + load1()) / 2;
    for (size_t i = 0; i < runs.size(); ++i) {
      const EncodeFigures f = runs[i]->figures();
      const std::string name = list[i].name;
      auto& c = state.counters;
      if (!f.ok) {
        c[name + "_refused"] = 1;
        continue;
      }
      c[name + "_fps"] = f.fps;
      c[name + "_cpu_ms"] = f.cpuMs;
      c[name + "_p50_ms"] = f.p50;
      c[name + "_p95_ms"] = f.p95;
      c[name + "_kbps"] = f.kbps;
      c[name + "_psnr_y_db"] = f.psnr;
      c[name + "_held_pictures"] = f.held;
    }
    state.counters["load1"] = load;
  }
}

void Switches(benchmark::State& state) { inTurns(state, switches()); }

// The rate-control form: the host's CRF under a VBV ceiling against x265's preset with plain
// average-rate control at the host's own bit rate (measured first), and higher CRFs under the
// same ceiling. psnr_y_db is the quality at that rate; cpu_ms the work.
void RateForms(benchmark::State& state) {
  const auto& pictures = capturedAnimation();
  if (pictures.size() < referencePictures) return state.SkipWithError("could not capture the animation");
  EncoderRun alone(pictures, nullptr, false);
  while (alone.ok() && alone.busy() < switchSeconds / 2) alone.step(12);
  const int kbps = int(std::lround(alone.figures().kbps));
  if (kbps <= 0) return state.SkipWithError("the host's settings encoded nothing");
  state.counters["host_alone_kbps"] = kbps;
  const std::vector<Switch> list = {
      {"host", nullptr},
      {"preset_abr",
       [kbps](x265_param* p) {
         p->rc.rateControlMode = X265_RC_ABR;
         p->rc.bitrate = kbps;
         p->rc.vbvMaxBitrate = 0;
         p->rc.vbvBufferSize = 0;
       }},
      // Plain average rate lands below its target here: a second one aimed higher brackets the
      // host's rate from above.
      {"preset_abr_high",
       [kbps](x265_param* p) {
         p->rc.rateControlMode = X265_RC_ABR;
         p->rc.bitrate = kbps * 5 / 4;
         p->rc.vbvMaxBitrate = 0;
         p->rc.vbvBufferSize = 0;
       }},
      {"crf23", [](x265_param* p) { p->rc.rfConstant = 23; }},
      {"crf28", [](x265_param* p) { p->rc.rfConstant = 28; }},
  };
  inTurns(state, list);
}

// MARK: encoders opened and closed

// One picture through a bare x265 encoder, its output dropped; forceqp as x265 takes it (QP + 1,
// 0 for the rate control's choice).
void encodeDropped(x265_encoder* e, x265_param* p, const LH::I420Picture& source, int forceqp = 0) {
  x265_picture in, out;
  x265_picture_init(p, &in);
  x265_picture_init(p, &out);
  in.planes[0] = const_cast<uint8_t*>(source.y.data());
  in.planes[1] = const_cast<uint8_t*>(source.u.data());
  in.planes[2] = const_cast<uint8_t*>(source.v.data());
  in.stride[0] = source.width;
  in.stride[1] = in.stride[2] = source.chromaWidth();
  in.forceqp = forceqp;
  x265_nal* nals = nullptr;
  uint32_t got = 0;
  x265_encoder_encode(e, &nals, &got, &in, &out);
}

// Heap left behind per encoder opened, used for two pictures and closed: the host's settings and
// variants of SAO (x265 3.5 frees its SAO buffers at close only when SAO is on). The streamer
// keeps its encoder across sessions of one size, so this is paid per change of size.
const std::vector<Switch>& churnVariants() {
  static const std::vector<Switch> list = {
      {"host", nullptr},  // SAO off, as the preset sets it
      {"sao_full", [](x265_param* p) { p->bEnableSAO = 1; }},
      {"sao_key_only", [](x265_param* p) { p->bEnableSAO = p->selectiveSAO = 1; }},
      {"sao_limited", [](x265_param* p) { p->bEnableSAO = p->bLimitSAO = 1; }},
  };
  return list;
}

void EncoderChurn(benchmark::State& state, const Switch& variant) {
  const auto& pictures = patternPictures();
  constexpr int encoders = 200;
  auto heapInUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
  };
  auto cycle = [&] {
    x265_param* p = x265_param_alloc();
    x265_param_default(p);
    LH::HevcEncoder::hostParams(p, outWidth, outHeight, fps, targetBitrate);
    if (variant.tweak) variant.tweak(p);
    if (x265_encoder* e = x265_encoder_open(p)) {
      for (size_t k = 0; k < 2; ++k) encodeDropped(e, p, *pictures[k]);
      x265_encoder_close(e);
    }
    x265_param_free(p);
  };
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) cycle();  // pools and caches that stay for good
    const double before = heapInUse();
    for (int i = 0; i < encoders; ++i) cycle();
    state.counters["kb_left_per_encoder"] = (heapInUse() - before) / encoders / 1024;
  }
}

// x265 keeps one table of motion-vector costs per QP for the whole process, made the first time
// any encoder uses that QP (about 5.8 MB once all are made; heaptrack shows nothing else growing
// in the churn). Made here for every QP, so the churn counts what sessions leave behind.
void fillCostTables() {
  const auto& pictures = patternPictures();
  x265_param* p = x265_param_alloc();
  x265_param_default(p);
  LH::HevcEncoder::hostParams(p, outWidth, outHeight, fps, targetBitrate);
  if (x265_encoder* e = x265_encoder_open(p)) {
    for (int qp = 0; qp <= 51; ++qp) encodeDropped(e, p, *pictures[size_t(qp) % pictures.size()], qp + 1);
    x265_encoder_close(e);
  }
  x265_param_free(p);
}

// One streamer (as the host keeps one for its life) on the screen's test pattern, its settings and
// log in a folder of its own; a session starts it and stops it once two frames went out.
class PatternStreamer {
 public:
  explicit PatternStreamer(Screen& screen) {
    if (!mkdtemp(dir_)) return;
    LH::Log::setFile(std::string(dir_) + "/host.log");
    settings_.emplace(std::string(dir_) + "/settings.json");
    settings_->set("testPattern", true);
    streamer = LH::ScreenStreamer::create(std::make_shared<LH::X11Capture>(screen.display()), &*settings_);
    streamer->onMessage = [this](int64_t, LH::MessageType type, const LH::Bytes&) {
      if (type != LH::MessageType::videoFrame) return;
      std::lock_guard lock(mutex_);
      ++frames_;
      cv_.notify_all();
    };
  }
  ~PatternStreamer() {
    if (!streamer) return;
    streamer.reset();
    std::filesystem::remove_all(dir_);
  }
  PatternStreamer(const PatternStreamer&) = delete;
  PatternStreamer& operator=(const PatternStreamer&) = delete;
  bool ok() const { return streamer != nullptr; }
  // False when the start failed or two frames did not come within 10 s.
  bool session(LH::Quality quality) {
    {
      std::lock_guard lock(mutex_);
      frames_ = 0;
    }
    bool ok = !streamer->start(quality, 2532, 1170);
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 10s, [&] { return frames_ >= 2; })) ok = false;
    lock.unlock();
    streamer->stop();
    return ok;
  }

  std::shared_ptr<LH::ScreenStreamer> streamer;

 private:
  char dir_[20] = "/tmp/lhbench.XXXXXX";
  std::optional<LH::Settings> settings_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int frames_ = 0;
};

// Heap left behind per session of the same size through the whole streaming path: one streamer
// (as the host keeps one for its life) runs its test pattern at 1590x994 until two frames went
// out, then stops, again and again.
void SessionChurn(benchmark::State& state) {
  Screen& screen = sharedScreen();
  if (!screen.ok()) return state.SkipWithError("Xvfb did not start");
  const int sessions = int(state.range(0));
  PatternStreamer pattern(screen);
  if (!pattern.ok()) return state.SkipWithError("no temporary folder");
  auto heapInUse = [] {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
  };
  bool ok = true;
  auto session = [&] {
    if (!pattern.session(LH::Quality::balanced)) ok = false;
  };
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) session();  // pools and caches that stay for good
    fillCostTables();
    const int opened = LH::HevcEncoder::opened();
    const double before = heapInUse();
    for (int i = 0; i < sessions && ok; ++i) session();
    state.counters["bytes_left_per_session"] = (heapInUse() - before) / sessions;
    state.counters["encoders_opened"] = LH::HevcEncoder::opened() - opened;
  }
  if (!ok) state.SkipWithError("a session did not stream");
}

long rssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void QualityChurn(benchmark::State& state) {
  Screen& screen = sharedScreen();
  if (!screen.ok()) return state.SkipWithError("Xvfb did not start");
  const bool alternate = state.range(0) != 0;
  constexpr int sessions = 60;
  constexpr double lifetime = 3;
  PatternStreamer pattern(screen);
  if (!pattern.ok()) return state.SkipWithError("no temporary folder");
  pattern.streamer->spareLifetime = lifetime;
  bool ok = true;
  const LH::Quality levels[] = {LH::Quality::saver, LH::Quality::balanced, LH::Quality::high};
  auto session = [&](int i) {
    if (!pattern.session(alternate ? levels[i % 3] : LH::Quality::balanced)) ok = false;
  };
  for (auto _ : state) {
    for (int i = 0; i < 6; ++i) session(i);  // every size's encoder, pools and caches
    fillCostTables();
    malloc_trim(0);
    const int opened = LH::HevcEncoder::opened();
    const double before = double(rssKb()) / 1024;
    for (int i = 0; i < sessions && ok; ++i) session(i);
    const double after = double(rssKb()) / 1024;
    // Another 60: a plateau adds nothing more, a leak as much again.
    for (int i = 0; i < sessions && ok; ++i) session(i);
    state.counters["rss_added_next_MB"] = double(rssKb()) / 1024 - after;
    std::this_thread::sleep_for(std::chrono::duration<double>(lifetime + 1));
    const double released = double(rssKb()) / 1024;
    state.counters["rss_before_MB"] = before;
    state.counters["rss_added_MB"] = after - before;
    state.counters["rss_after_idle_MB"] = released;
    state.counters["encoders_opened"] = LH::HevcEncoder::opened() - opened;
    state.counters["encoders_left"] = LH::HevcEncoder::live();
  }
  if (!ok) state.SkipWithError("a session did not stream");
}

// MARK: the outside baseline

void FFmpegPipeline(benchmark::State& state) {
  Screen& screen = sharedScreen();
  if (!screen.ok()) return state.SkipWithError("Xvfb did not start");
  for (auto _ : state) {
    const FFmpegFigures f = runFFmpeg(screen);
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    state.counters["load1"] = load1();
    state.counters["fps"] = f.fps;
    state.counters["unique_fps"] = f.uniqueFps;
    state.counters["cpu_s_per_s"] = f.cpuPerS;
    state.counters["cpu_ms"] = f.cpuMs;
    state.counters["cpu_ms_per_unique"] = f.cpuMsUnique;
    state.counters["xvfb_cpu_s_per_s"] = f.xvfbCpu;
    state.counters["kbps"] = f.kbps;
    state.counters["peak_rss_MB"] = f.rssMb;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("Capture", Capture)->Arg(0)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("Pattern", Pattern)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("RateForms", RateForms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("Switches", Switches)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  for (const auto& v : churnVariants())
    benchmark::RegisterBenchmark(("EncoderChurn/" + std::string(v.name)).c_str(), EncoderChurn, v)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark("SessionChurn", SessionChurn)->Arg(1000)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("QualityChurn", QualityChurn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RegisterBenchmark("FFmpegPipeline", FFmpegPipeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
