#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace LH {

// One 4:2:0 picture, planes packed without padding (Y is width x height, U and V half each way).
struct I420Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;

  I420Picture() = default;
  I420Picture(int w, int h)
      : width(w), height(h), y(size_t(w) * h), u(size_t((w + 1) / 2) * ((h + 1) / 2)), v(u.size()) {}
  int chromaWidth() const { return (width + 1) / 2; }
  int chromaHeight() const { return (height + 1) / 2; }
};
using PictureRef = std::shared_ptr<const I420Picture>;

// The capture statuses a sample can carry; only `complete` holds a new picture.
namespace FrameStatus {
inline constexpr int64_t complete = 0;  // the screen changed: a new picture
inline constexpr int64_t idle = 1;      // nothing changed since the last sample
inline constexpr int64_t blank = 2;
inline constexpr int64_t suspended = 3;
inline constexpr int64_t started = 4;
inline constexpr int64_t stopped = 5;
}  // namespace FrameStatus

struct CaptureSample {
  std::optional<int64_t> status;  // absent when the source could not say
  PictureRef picture;             // set for complete samples
  double capturedAt = 0;          // uptime seconds when the grab began
  double grabbedAt = 0;           // when the pixels were read from the screen
  double convertedAt = 0;         // when the picture was scaled and converted
  // Released when the consumer drops the sample: lets the source bound its queue.
  std::shared_ptr<void> token;
};

struct CaptureDisplay {
  uint32_t id = 0;
  int64_t pixelWidth = 0;
  int64_t pixelHeight = 0;
};

// When a busy consumer will next take a picture, shared with the source that makes them. A source
// that holds its next grab until then hands over a new picture instead of one that waited in line.
class CapturePace {
 public:
  // Consumer: no use for a picture before this uptime (steady seconds).
  void busyUntil(double uptime) {
    {
      std::lock_guard lock(mutex_);
      busyUntil_ = uptime;
    }
    changed_.notify_all();
  }
  // Source: a picture is on its way (said before handing it over); no use for another until the
  // consumer has taken it and says when it will be free again.
  void handedOver() {
    std::lock_guard lock(mutex_);
    busyUntil_ = std::numeric_limits<double>::infinity();
  }
  // Consumer: free now, sooner than it said.
  void ready() {
    {
      std::lock_guard lock(mutex_);
      busyUntil_ = 0;
    }
    changed_.notify_all();
  }
  // Source: waits until the consumer's time has come, at most `maxHold` seconds; false once ended.
  bool wait(double maxHold) {
    auto uptime = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    const double limit = uptime() + maxHold;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (ended_) return false;
      const double now = uptime(), until = std::min(limit, busyUntil_);
      if (now >= until) return true;
      changed_.wait_for(lock, std::chrono::duration<double>(until - now));
    }
  }
  // Ends every wait for good: the run stops.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  double busyUntil_ = 0;
  bool ended_ = false;
};

struct CaptureConfig {
  int width = 0;         // output size in pixels
  int height = 0;
  double minInterval = 1.0 / 60;
  int queueDepth = 4;    // samples handed over but not yet dropped by the consumer
  // When the consumer will take its next picture; absent: grab on the interval alone.
  std::shared_ptr<CapturePace> pace;
};


class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A running capture. Destroying or stopping it ends delivery; stop() returns once no
// callback runs any more and ignores errors.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual void stop() = 0;
};

// The screen-capture service: capturable displays and capture streams.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Capturable displays; throws CaptureError when the service cannot answer.
  virtual std::vector<CaptureDisplay> displays() = 0;
  // The main display's id (the primary output, else the first display); nothing when none.
  virtual std::optional<uint32_t> mainDisplay() = 0;
  // Starts delivering samples on a capture thread. onStop reports a stream that ended by
  // itself, with a description. Throws CaptureError when capture cannot start.
  virtual std::unique_ptr<CaptureStream> start(uint32_t display, const CaptureConfig& config,
                                               std::function<void(CaptureSample)> onSample,
                                               std::function<void(std::string)> onStop) = 0;
};

}  // namespace LH
