#pragma once
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "platform/DisplaySystem.h"

namespace LH {

// Displays from RandR: one display per active CRTC, named by the output it shows (the primary
// output where it is one of them). Brightness is the CRTC's gamma ramp: a black ramp darkens the
// panel while the framebuffer, and so the captured picture, stays as it is. X11 has no virtual
// displays, so creating one and mirroring onto it are not available.
class RandrDisplaySystem : public DisplaySystem {
 public:
  // Opens its own connection to the X server named by displayName (DISPLAY when null).
  explicit RandrDisplaySystem(const char* displayName = nullptr);
  ~RandrDisplaySystem() override;
  RandrDisplaySystem(const RandrDisplaySystem&) = delete;
  RandrDisplaySystem& operator=(const RandrDisplaySystem&) = delete;

  // An X server with RandR 1.2 or later answered.
  bool usable() const { return usable_; }

  std::vector<OnlineDisplay> displays() override;
  std::vector<DisplayMode> modes(DisplayID display) override;
  bool brightnessAvailable() override { return usable_; }
  std::optional<float> brightness(DisplayID display) override;
  bool setBrightness(DisplayID display, float level) override;
  void declareUserActivity() override;
  bool virtualDisplaysAvailable() override { return false; }
  VirtualDisplayResult createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;
  std::optional<int32_t> mirror(const std::vector<DisplayID>& displays, DisplayID target) override;
  void restoreConfiguration() override {}

 private:
  xcb_randr_crtc_t crtcOf(DisplayID output);
  uint32_t vendorOf(xcb_randr_output_t output);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t edidAtom_ = XCB_ATOM_NONE;
  bool usable_ = false;
};

}  // namespace LH
