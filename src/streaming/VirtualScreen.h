#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DisplaySystem.h"

namespace LH {

class MainThread;
class Settings;

struct PixelSize {
  int64_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// A display whose brightness was changed and the level to give back.
struct DimmedDisplay {
  DisplayID id = 0;
  float brightness = 0;
};

// Text of a brightness for the log: the shortest decimal that reads back as the same float ("0.75", "1.0").
std::string brightnessText(float value);

// "dimmedDisplays": [{"id": integer, "b": float}, ...]
void writeDimmedDisplays(Settings& settings, const std::vector<DimmedDisplay>& entries);
// Gives each display its brightness back. Entries that cannot be set stay in "dimmedDisplays" for
// the next launch; the key goes once all are back. Returns the ones given back.
std::vector<DimmedDisplay> giveBrightnessBack(DisplaySystem& system, Settings& settings,
                                              const std::vector<DimmedDisplay>& entries);

// The privacy curtain's display half: a virtual display of the session's size, the real displays
// dimmed to 0 and mirrored onto it, and all of that undone again. Main thread only.
class VirtualScreen : public std::enable_shared_from_this<VirtualScreen> {
 public:
  VirtualScreen(std::shared_ptr<DisplaySystem> system, Settings& settings, MainThread& main);
  static VirtualScreen& shared();

  // The descriptor for a requested size: at least 1280 × 720, made even, 220 pixels per inch.
  static VirtualDisplayDescriptor descriptor(int64_t width, int64_t height);

  // Replaces any virtual display, dims and mirrors the real displays. Where no virtual display can
  // be made at all, the real displays are dimmed all the same and nothing is returned.
  std::optional<DisplayID> create(int64_t width, int64_t height);
  // Brightness back, "dimmedDisplays" removed, mirroring undone; the display itself stays.
  void restore();
  // Drops the virtual display (which removes it); the caller has restored first.
  void dropDisplay();
  // At launch: gives back what an earlier run left in "dimmedDisplays".
  void restoreLeftoverBrightness();
  // The preferred pixel size for the virtual display, from the machine's own display.
  std::optional<PixelSize> macPixelSize();

  bool hasDisplay() const { return display_ != nullptr; }
  DisplayID displayID() const { return displayID_; }
  bool mirrored() const { return mirrored_; }
  const std::vector<DimmedDisplay>& dimmed() const { return dimmed_; }
  DisplaySystem& system() { return *system_; }
  Settings& settings() { return settings_; }

  std::vector<DisplayID> realDisplays();
  void dimRealDisplays();
  void mirror(std::vector<DisplayID> displays, int attempt);
  std::optional<PixelSize> nativeHiDPISize(DisplayID display);
  std::optional<PixelSize> savedMacPixelSize();

  static constexpr int maxMirrorAttempt = 8;  // counted from 0: nine tries
  static constexpr double mirrorRetryDelay = 0.5;

 private:
  std::shared_ptr<DisplaySystem> system_;
  Settings& settings_;
  MainThread& main_;
  std::unique_ptr<VirtualDisplay> display_;
  DisplayID displayID_ = 0;
  std::vector<DimmedDisplay> dimmed_;
  bool mirrored_ = false;
  std::optional<PixelSize> macPixelSizeCache_;
};

}  // namespace LH
