#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LH {

using DisplayID = uint32_t;

// The vendor number of the host's own virtual displays; lists of real displays leave them out.
constexpr uint32_t virtualDisplayVendor = 0x3456;

struct DisplayMode {
  int64_t width = 0, height = 0;            // points
  int64_t pixelWidth = 0, pixelHeight = 0;  // pixels
  bool isDefault = false;                   // the display's own preferred mode
};

struct OnlineDisplay {
  DisplayID id = 0;
  int64_t x = 0, y = 0, width = 0, height = 0;  // bounds in points
  int64_t pixelWidth = 0, pixelHeight = 0;
  uint32_t vendor = 0;
  bool builtIn = false;
  bool mirrorsAnother = false;
  bool main = false;
  std::optional<DisplayMode> currentMode;
};

// What a virtual display is made from: its identity, one HiDPI mode and the refresh rate.
struct VirtualDisplayDescriptor {
  std::string name;
  uint32_t maxPixelsWide = 0, maxPixelsHigh = 0;
  double widthMillimetres = 0, heightMillimetres = 0;
  uint32_t productID = 0, vendorID = 0, serialNumber = 0;
  bool hiDPI = true;
  uint32_t modeWidth = 0, modeHeight = 0;  // points
  double refreshRate = 60;
};

// A live virtual display; destroying the handle removes the display.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  virtual DisplayID id() const = 0;
};

enum class VirtualDisplayOutcome { made, creationFailed, settingsFailed };

struct VirtualDisplayResult {
  VirtualDisplayOutcome outcome = VirtualDisplayOutcome::creationFailed;
  std::unique_ptr<VirtualDisplay> display;  // set only when made
};

// The displays of the machine: the online list, modes, brightness, virtual displays and mirroring.
// Called on the main thread only.
class DisplaySystem {
 public:
  virtual ~DisplaySystem() = default;

  // Online displays, the virtual ones included.
  virtual std::vector<OnlineDisplay> displays() = 0;
  // Every mode of a display, duplicate low-resolution ones included, in the system's order.
  virtual std::vector<DisplayMode> modes(DisplayID display) = 0;

  // Whether brightness can be changed here at all.
  virtual bool brightnessAvailable() = 0;
  // 0...1; nothing when the display refuses.
  virtual std::optional<float> brightness(DisplayID display) = 0;
  virtual bool setBrightness(DisplayID display, float level) = 0;
  // Counts as local user activity (wakes the screens, holds off the screen saver).
  virtual void declareUserActivity() = 0;

  // False where this system cannot make virtual displays at all.
  virtual bool virtualDisplaysAvailable() = 0;
  virtual VirtualDisplayResult createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) = 0;
  // Makes the displays mirrors of target in one configuration that lasts while the program runs:
  // nothing when no configuration can be begun, else 0 or the failing status.
  virtual std::optional<int32_t> mirror(const std::vector<DisplayID>& displays, DisplayID target) = 0;
  virtual void restoreConfiguration() = 0;
};

// The machine's display system (the X server named by DISPLAY); never null.
std::shared_ptr<DisplaySystem> makeDisplaySystem();

}  // namespace LH
