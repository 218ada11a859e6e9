/*
 * A fake capture service. The test sets the displays and the main display, start hands back a
 * Stream and keeps its sample and stop callbacks, and deliver or deliverPicture push samples
 * through them on the caller's thread. One mutex guards every field; callbacks are copied under it
 * and called outside it, so a callback may stop the stream. Only the most recently started stream
 * is active.
 */
#pragma once
#include <algorithm>
#include <mutex>

#include "platform/ScreenCapture.h"

namespace LHTest {

// A capture service whose displays the test sets and whose samples the test hands in.
class FakeScreenCapture : public LH::ScreenCapture {
 public:
  struct Stream : LH::CaptureStream {
    FakeScreenCapture* owner;
    explicit Stream(FakeScreenCapture* o) : owner(o) {}
    ~Stream() override { stop(); }
    void stop() override {
      std::lock_guard lock(owner->mutex);
      // Only the stream that is still active clears the callbacks, so destroying an older stream
      // after a newer start leaves the newer one running.
      if (owner->active == this) {
        owner->active = nullptr;
        owner->onSample = nullptr;
        owner->onStop = nullptr;
      }
    }
  };

  std::vector<LH::CaptureDisplay> displays() override {
    std::lock_guard lock(mutex);
    ++lookups;
    return list;
  }
  std::optional<uint32_t> mainDisplay() override {
    std::lock_guard lock(mutex);
    return main;
  }
  std::unique_ptr<LH::CaptureStream> start(uint32_t display, const LH::CaptureConfig& config,
                                           std::function<void(LH::CaptureSample)> sample,
                                           std::function<void(std::string)> stop) override {
    std::lock_guard lock(mutex);
    auto stream = std::make_unique<Stream>(this);
    // A previous stream is not stopped here; it simply stops being active, and its later stop does
    // nothing.
    active = stream.get();
    startedDisplay = display;
    startedConfig = config;
    onSample = std::move(sample);
    onStop = std::move(stop);
    ++starts;
    return stream;
  }

  // Hands a sample to the running stream; false when none runs.
  bool deliver(LH::CaptureSample sample) {
    std::function<void(LH::CaptureSample)> f;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock, then called after the lock is released, so the handler can call
      // stop or start without deadlocking on this mutex.
      f = onSample;
    }
    if (!f) return false;
    f(std::move(sample));
    return true;
  }
  // A complete sample of one flat colour at the started size.
  bool deliverPicture(uint8_t luma) {
    LH::CaptureConfig config;
    {
      std::lock_guard lock(mutex);
      config = startedConfig;
    }
    auto picture = std::make_shared<LH::I420Picture>(config.width, config.height);
    std::fill(picture->y.begin(), picture->y.end(), luma);
    std::fill(picture->u.begin(), picture->u.end(), 128);
    // U stays neutral at 128 and V mirrors the luma, e.g. luma 16 gives V 239.
    std::fill(picture->v.begin(), picture->v.end(), uint8_t(255 - luma));
    return deliver(LH::CaptureSample{LH::FrameStatus::complete, picture});
  }
  bool running() {
    std::lock_guard lock(mutex);
    return active != nullptr;
  }

  std::mutex mutex;
  std::vector<LH::CaptureDisplay> list{{7, 1280, 800}};
  std::optional<uint32_t> main = 7;
  Stream* active = nullptr;
  std::function<void(LH::CaptureSample)> onSample;
  std::function<void(std::string)> onStop;
  uint32_t startedDisplay = 0;
  LH::CaptureConfig startedConfig;
  int starts = 0;
  int lookups = 0;
};

}  // namespace LHTest
