#include "platform/linux/x11/X11Capture.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <libyuv.h>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Log.h"
#include "platform/linux/x11/CaptureRate.h"

namespace LH {
namespace {

std::atomic<int> liveStreamCount{0};

int allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return int(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

struct Monitor {
  uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  bool hasOutput = false;
};

template <class T>
struct Reply {
  T* p = nullptr;
  explicit Reply(T* r) : p(r) {}
  ~Reply() { free(p); }
  Reply(const Reply&) = delete;
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  explicit Connection(const std::string& name) {
    int screenNumber = 0;
    c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screenNumber);
    if (xcb_connection_has_error(c)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem && i < screenNumber; ++i) xcb_screen_next(&it);
    screen = it.rem ? it.data : nullptr;
  }
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
  Connection(const Connection&) = delete;
  bool ok() const { return c && !xcb_connection_has_error(c) && screen; }
};

// RandR monitors; the whole screen as one display when RandR cannot list them.
// Nothing when the connection is broken.
std::optional<std::vector<Monitor>> listMonitors(xcb_connection_t* c, xcb_screen_t* screen) {
  if (xcb_connection_has_error(c)) return std::nullopt;
  std::vector<Monitor> monitors;
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
  if (xcb_connection_has_error(c)) return std::nullopt;
  if (reply) {
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.p); it.rem; xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* info = it.data;
      Monitor m;
      // Outputs keep their id across mode changes; a monitor without an output has only its name.
      m.id = info->nOutput > 0 ? xcb_randr_monitor_info_outputs(info)[0] : info->name;
      m.x = info->x;
      m.y = info->y;
      m.width = info->width;
      m.height = info->height;
      m.primary = info->primary != 0;
      m.hasOutput = info->nOutput > 0;
      if (m.width > 0 && m.height > 0) monitors.push_back(m);
    }
  }
  if (monitors.empty()) {
    monitors.push_back(Monitor{screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels, true, false});
  }
  return monitors;
}

std::optional<Monitor> findMonitor(const std::vector<Monitor>& monitors, uint32_t id) {
  for (const auto& m : monitors)
    if (m.id == id) return m;
  return std::nullopt;
}

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // right and bottom exclusive
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Box clipped(const xcb_rectangle_t& r, const Monitor& m) {
  return {std::max<int>(r.x, m.x), std::max<int>(r.y, m.y), std::min<int>(r.x + r.width, m.x + m.width),
          std::min<int>(r.y + r.height, m.y + m.height)};
}

// Whether the union of `rects` covers `box` whole: what is left of it after cutting each away.
bool covered(const Box& box, const std::vector<ScreenRect>& rects) {
  std::vector<Box> left{box};
  for (const auto& r : rects) {
    const Box cut{r.x, r.y, r.x + r.width, r.y + r.height};
    if (cut.empty()) continue;
    std::vector<Box> next;
    for (const Box& b : left) {
      const Box in{std::max(b.x0, cut.x0), std::max(b.y0, cut.y0), std::min(b.x1, cut.x1), std::min(b.y1, cut.y1)};
      if (in.empty()) {
        next.push_back(b);
        continue;
      }
      // Up to four pieces around the cut: above, below, then left and right beside it.
      if (b.y0 < in.y0) next.push_back({b.x0, b.y0, b.x1, in.y0});
      if (in.y1 < b.y1) next.push_back({b.x0, in.y1, b.x1, b.y1});
      if (b.x0 < in.x0) next.push_back({b.x0, in.y0, in.x0, in.y1});
      if (in.x1 < b.x1) next.push_back({in.x1, in.y0, b.x1, in.y1});
    }
    left = std::move(next);
    if (left.empty()) return true;
  }
  return left.empty();
}

// Threads that run one job per band and stay alive between pictures: starting threads for
// every picture cost more kernel time than the conversion they shared.
class BandWorkers {
 public:
  explicit BandWorkers(int helpers) {
    for (int i = 0; i < helpers; ++i)
      threads_.emplace_back([this, i] {
        pthread_setname_np(pthread_self(), "capture-band");
        loop(i + 1);
      });
  }
  ~BandWorkers() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_) t.join();
  }
  BandWorkers(const BandWorkers&) = delete;
  int bands() const { return int(threads_.size()) + 1; }

  // Runs job(band) for every band, band 0 on the calling thread; returns when all are done.
  void run(const std::function<void(int)>& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      remaining_ = int(threads_.size());
      ++generation_;
    }
    start_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return remaining_ == 0; });
    job_ = nullptr;
  }

 private:
  void loop(int band) {
    uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      start_.wait(lock, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      const std::function<void(int)>* job = job_;
      lock.unlock();
      (*job)(band);
      lock.lock();
      if (--remaining_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* job_ = nullptr;
  uint64_t generation_ = 0;
  int remaining_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// Pictures go back here when the last holder drops them, so steady capture reuses a few
// buffers instead of mapping fresh pages (and faulting them in) for every picture.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  PicturePool(int width, int height) : width_(width), height_(height) {}

  std::shared_ptr<I420Picture> take() {
    I420Picture* picture = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        picture = free_.back().release();
        free_.pop_back();
      }
    }
    if (!picture) picture = new I420Picture(width_, height_);
    return std::shared_ptr<I420Picture>(picture, [pool = weak_from_this()](I420Picture* p) {
      if (auto self = pool.lock()) {
        std::lock_guard lock(self->mutex_);
        if (self->free_.size() < maxFree) {
          self->free_.emplace_back(p);
          return;
        }
      }
      delete p;
    });
  }

 private:
  static constexpr size_t maxFree = 8;
  int width_, height_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<I420Picture>> free_;
};

class X11Stream : public CaptureStream {
 public:
  // Longest hold of one grab for a busy consumer: idle samples keep coming at least this often.
  static constexpr double maxHold = 0.25;
  // Quiet after the last damage before a grab, and the longest wait for it (seconds).
  static constexpr double damagePause = 0.001;
  static constexpr double longestSettle = 0.004;

  X11Stream(std::unique_ptr<Connection> conn, Monitor monitor, CaptureConfig config,
            std::function<void(CaptureSample)> onSample, std::function<void(std::string)> onStop,
            std::shared_ptr<QuietArea> quiet)
      : conn_(std::move(conn)), monitor_(monitor), config_(config), onSample_(std::move(onSample)),
        onStop_(std::move(onStop)), quiet_(std::move(quiet)), pool_(std::make_shared<PicturePool>(config.width, config.height)) {
    setUp();
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ++liveStreamCount;
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "capture");
      run();
    });
  }

  ~X11Stream() override {
    stop();
    // Dropped from inside its own stop report: the thread only returns from here on.
    if (thread_.joinable()) thread_.detach();
    tearDown();
    if (wakeFd_ >= 0) close(wakeFd_);
    --liveStreamCount;
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    if (wakeFd_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t written = write(wakeFd_, &one, sizeof one);
    }
    if (config_.pace) config_.pace->end();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void setUp() {
    xcb_connection_t* c = conn_->c;
    // Damage needs its version negotiated before the first request.
    const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(c, &xcb_damage_id);
    if (damageExt && damageExt->present) {
      free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
      damageEvent_ = damageExt->first_event + XCB_DAMAGE_NOTIFY;
      damage_ = xcb_generate_id(c);
      xcb_damage_create(c, damage_, conn_->screen->root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    }
    const xcb_query_extension_reply_t* shmExt = xcb_get_extension_data(c, &xcb_shm_id);
    if (shmExt && shmExt->present) {
      Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
      if (v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2))) attachShm();
    }
    xcb_flush(c);
  }

  void attachShm() {
    shmSize_ = size_t(monitor_.width) * monitor_.height * 4;
    int fd = memfd_create("lh-capture", MFD_CLOEXEC);
    if (fd < 0) return;
    if (ftruncate(fd, off_t(shmSize_)) != 0) {
      close(fd);
      return;
    }
    void* map = mmap(nullptr, shmSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      close(fd);
      return;
    }
    shmSeg_ = xcb_generate_id(conn_->c);
    // The request takes the descriptor and closes it once sent.
    xcb_generic_error_t* error =
        xcb_request_check(conn_->c, xcb_shm_attach_fd_checked(conn_->c, shmSeg_, fd, 0));
    if (error) {
      free(error);
      munmap(map, shmSize_);
      shmSeg_ = 0;
      return;
    }
    shm_ = static_cast<uint8_t*>(map);
  }

  void tearDown() {
    if (conn_ && !xcb_connection_has_error(conn_->c)) {
      if (damage_) xcb_damage_destroy(conn_->c, damage_);
      if (shm_) xcb_shm_detach(conn_->c, shmSeg_);
      xcb_flush(conn_->c);
    }
    if (shm_) munmap(shm_, shmSize_);
    shm_ = nullptr;
  }

  // Sleeps until `until` (uptime seconds), news from the X server or a stop; false once stopping.
  bool waitFor(double until) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    const double left = until - Clock::system().uptime();
    if (left > 0) {
      pollfd fds[2] = {{xcb_get_file_descriptor(conn_->c), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const timespec timeout{time_t(left), long((left - double(time_t(left))) * 1e9)};
      ppoll(fds, wakeFd_ >= 0 ? 2 : 1, &timeout, nullptr);
    }
    std::lock_guard lock(mutex_);
    return !stopping_;
  }

  void ended(const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    onStop_(why);
  }

  // Reads the events that have come. Damage outside the quiet area makes the screen dirty;
  // damage that made no picture (elsewhere, or quiet) is forgotten, so the next report is of new
  // damage alone and not of a box that has grown around it.
  void readEvents(bool& dirty, double& lastDamage) {
    xcb_connection_t* c = conn_->c;
    bool damaged = false;
    std::vector<ScreenRect> quiet;
    bool quietRead = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if (damage_ && (event->response_type & 0x7f) == damageEvent_) {
        damaged = true;
        // The damage's bounding box in root pixels, as the monitor and the quiet area are.
        const Box box = clipped(reinterpret_cast<xcb_damage_notify_event_t*>(event)->area, monitor_);
        if (!box.empty()) lastDamage = Clock::system().uptime();
        if (!dirty && !box.empty()) {
          if (!quietRead && quiet_) quiet = quiet_->get();
          quietRead = true;
          if (!covered(box, quiet)) dirty = true;
        }
      }
      free(event);
    }
    if (damaged && !dirty) {
      xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
      xcb_flush(c);
    }
  }

  // Pictures come when the screen changes, at most about once an interval (CaptureRate); an
  // unchanged screen gives an idle sample once an interval.
  void run() {
    const double interval = config_.minInterval;
    CaptureRate rate(interval);
    auto uptime = [] { return Clock::system().uptime(); };
    double nextSample = uptime();  // the first sample at once
    double nextCheck = nextSample;
    double heldUntil = 0;  // a consumer that fell behind makes the source wait
    double lastDamage = 0;  // when damage last came
    auto outstanding = std::make_shared<std::atomic<int>>(0);
    // The first sample is always a full picture; without Damage every sample is one.
    bool dirty = true;
    xcb_connection_t* c = conn_->c;
    for (;;) {
      double now = uptime();
      // Replies read on the way may bring events along: the check comes before the events are
      // read, so none is left in the queue while the loop sleeps.
      if (now >= nextCheck) {
        nextCheck = now + 0.25;
        auto monitors = listMonitors(c, conn_->screen);
        if (!monitors) return ended("X サーバーとの接続が切れました");
        auto current = findMonitor(*monitors, monitor_.id);
        if (!current) return ended("画面が取り外されました");
        if (current->x != monitor_.x || current->y != monitor_.y || current->width != monitor_.width ||
            current->height != monitor_.height)
          return ended("画面の大きさが変わりました");
      }
      readEvents(dirty, lastDamage);
      if (!damage_) dirty = true;
      if (xcb_connection_has_error(c)) return ended("X サーバーとの接続が切れました");
      now = uptime();
      // A changed screen waits for its grab, not for an idle sample.
      const double sampleAt = std::max(dirty ? rate.earliest() : nextSample, heldUntil);
      if (now < sampleAt) {
        if (!waitFor(std::min(sampleAt, nextCheck))) return;
        continue;
      }
      if (outstanding->load() >= config_.queueDepth) {
        heldUntil = now + interval;
        continue;
      }
      if (dirty) {
        // A picture grabbed now would only wait for a busy consumer: grab it when it will be taken.
        if (config_.pace && !config_.pace->wait(maxHold)) return;
        // A client's drawing can reach this connection as damage in more than one piece: a grab
        // between two would show a picture half drawn. The grab waits until damage has paused
        // for a moment, and not long under damage that never pauses.
        const double ready = uptime();
        for (;;) {
          readEvents(dirty, lastDamage);
          now = uptime();
          const double settled = std::min(lastDamage + damagePause, ready + longestSettle);
          if (now >= settled) break;
          if (!waitFor(settled)) return;
        }
        if (xcb_connection_has_error(c)) return ended("X サーバーとの接続が切れました");
        rate.grabbed(now);
      }
      nextSample = now + interval;

      CaptureSample sample;
      sample.capturedAt = now;
      outstanding->fetch_add(1);
      sample.token = std::shared_ptr<void>(nullptr, [outstanding](void*) { outstanding->fetch_sub(1); });
      if (!dirty) {
        sample.status = FrameStatus::idle;
      } else {
        if (damage_) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
        sample.picture = grab(sample.grabbedAt);
        sample.convertedAt = uptime();
        if (!sample.picture) {
          if (xcb_connection_has_error(c)) return ended("X サーバーとの接続が切れました");
          sample.status = FrameStatus::blank;
        } else {
          sample.status = FrameStatus::complete;
          dirty = false;
        }
      }
      if (sample.picture && config_.pace) config_.pace->handedOver();
      onSample_(std::move(sample));
    }
  }

  PictureRef grab(double& grabbedAt) {
    xcb_connection_t* c = conn_->c;
    const uint8_t* pixels = nullptr;
    Reply<xcb_get_image_reply_t> plain(nullptr);
    if (shm_) {
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, conn_->screen->root, int16_t(monitor_.x), int16_t(monitor_.y), uint16_t(monitor_.width),
                            uint16_t(monitor_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shmSeg_, 0),
          nullptr));
      if (!reply) return nullptr;
      pixels = shm_;
    } else {
      plain.p = xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_->screen->root, int16_t(monitor_.x), int16_t(monitor_.y),
                        uint16_t(monitor_.width), uint16_t(monitor_.height), ~0u),
          nullptr);
      if (!plain || xcb_get_image_data_length(plain.p) < monitor_.width * monitor_.height * 4) return nullptr;
      pixels = xcb_get_image_data(plain.p);
    }
    grabbedAt = Clock::system().uptime();
    // 24-bit X visuals store pixels as B, G, R, X bytes: libyuv's "ARGB".
    auto picture = pool_->take();
    const bool scaling = config_.width != monitor_.width || config_.height != monitor_.height;
    if (scaling) scaled_.resize(size_t(config_.width) * config_.height * 4);
    // Scaling and conversion work on bands of even rows in parallel: at 2880x1800 one core
    // alone needs about a third of a 60 Hz frame for them. One band per CPU this process may
    // run on (taskset, a cgroup cpuset), at most four: more bands than CPUs only take turns.
    if (!workers_) workers_ = std::make_unique<BandWorkers>(std::clamp(allowedCpus(), 1, 4) - 1);
    const int bands = workers_->bands();
    const int bandRows = ((config_.height + bands - 1) / bands + 1) & ~1;
    workers_->run([&](int band) {
      const int top = band * bandRows;
      const int rows = std::min(bandRows, config_.height - top);
      if (rows <= 0) return;
      const uint8_t* source = pixels + size_t(top) * monitor_.width * 4;
      int sourceStride = monitor_.width * 4;
      if (scaling) {
        libyuv::ARGBScaleClip(pixels, monitor_.width * 4, monitor_.width, monitor_.height, scaled_.data(),
                              config_.width * 4, config_.width, config_.height, 0, top, config_.width, rows,
                              libyuv::kFilterBilinear);
        source = scaled_.data() + size_t(top) * config_.width * 4;
        sourceStride = config_.width * 4;
      }
      const int cw = picture->chromaWidth();
      libyuv::ARGBToI420(source, sourceStride, picture->y.data() + size_t(top) * picture->width, picture->width,
                         picture->u.data() + size_t(top / 2) * cw, cw, picture->v.data() + size_t(top / 2) * cw, cw,
                         picture->width, rows);
    });
    return picture;
  }

  std::unique_ptr<Connection> conn_;
  Monitor monitor_;
  CaptureConfig config_;
  std::function<void(CaptureSample)> onSample_;
  std::function<void(std::string)> onStop_;
  std::shared_ptr<QuietArea> quiet_;
  uint32_t damage_ = 0;
  uint8_t damageEvent_ = 0;
  uint32_t shmSeg_ = 0;
  uint8_t* shm_ = nullptr;
  size_t shmSize_ = 0;
  std::vector<uint8_t> scaled_;
  std::shared_ptr<PicturePool> pool_;
  std::unique_ptr<BandWorkers> workers_;  // made on the capture thread at the first grab
  std::mutex mutex_;
  int wakeFd_ = -1;  // written once by stop(): ends the capture thread's sleep
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

X11Capture::X11Capture(std::string displayName, std::shared_ptr<QuietArea> quiet)
    : displayName_(std::move(displayName)), quiet_(std::move(quiet)) {}

int X11Capture::liveStreams() { return liveStreamCount.load(); }

std::vector<CaptureDisplay> X11Capture::displays() {
  Connection conn(displayName_);
  if (!conn.ok()) throw CaptureError("X サーバーに接続できません");
  auto monitors = listMonitors(conn.c, conn.screen);
  if (!monitors) throw CaptureError("X サーバーとの接続が切れました");
  std::vector<CaptureDisplay> result;
  for (const auto& m : *monitors) result.push_back({m.id, m.width, m.height});
  return result;
}

std::optional<uint32_t> X11Capture::mainDisplay() {
  Connection conn(displayName_);
  if (!conn.ok()) return std::nullopt;
  auto monitors = listMonitors(conn.c, conn.screen);
  if (!monitors || monitors->empty()) return std::nullopt;
  for (const auto& m : *monitors)
    if (m.primary) return m.id;
  // Without a primary output, a monitor made by hand (no output) is not the main display.
  for (const auto& m : *monitors)
    if (m.hasOutput) return m.id;
  return monitors->front().id;
}

std::unique_ptr<CaptureStream> X11Capture::start(uint32_t display, const CaptureConfig& config,
                                                 std::function<void(CaptureSample)> onSample,
                                                 std::function<void(std::string)> onStop) {
  auto conn = std::make_unique<Connection>(displayName_);
  if (!conn->ok()) throw CaptureError("X サーバーに接続できません");
  auto monitors = listMonitors(conn->c, conn->screen);
  if (!monitors) throw CaptureError("X サーバーとの接続が切れました");
  auto monitor = findMonitor(*monitors, display);
  if (!monitor) throw CaptureError("画面が見つかりません");
  if (config.width <= 0 || config.height <= 0 || config.width > monitor->width || config.height > monitor->height)
    throw CaptureError("取得する大きさが不正です");
  if (conn->screen->root_depth != 24 && conn->screen->root_depth != 32)
    throw CaptureError("この画面の色深度には対応していません");
  return std::make_unique<X11Stream>(std::move(conn), *monitor, config, std::move(onSample), std::move(onStop),
                                     quiet_);
}

}  // namespace LH
