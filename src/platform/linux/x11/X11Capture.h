#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "platform/QuietArea.h"
#include "platform/ScreenCapture.h"

namespace LH {

// Screen capture on an X server: RandR monitors as displays, MIT-SHM grabs, XDamage to tell
// changed ("complete") from unchanged ("idle") samples, libyuv to scale and convert to I420.
// Damage that lies wholly inside the quiet area makes no new picture.
class X11Capture : public ScreenCapture {
 public:
  // An empty name means $DISPLAY.
  explicit X11Capture(std::string displayName = {}, std::shared_ptr<QuietArea> quiet = QuietArea::shared());

  std::vector<CaptureDisplay> displays() override;
  std::optional<uint32_t> mainDisplay() override;
  std::unique_ptr<CaptureStream> start(uint32_t display, const CaptureConfig& config,
                                       std::function<void(CaptureSample)> onSample,
                                       std::function<void(std::string)> onStop) override;

  // Capture streams alive in this process (leak checks).
  static int liveStreams();

 private:
  std::string displayName_;
  std::shared_ptr<QuietArea> quiet_;
};

}  // namespace LH
