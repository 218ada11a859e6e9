/*
 * Stands in for the display system in memory. Tests fill screens and set the failure flags, the
 * code under test calls the overrides, and the public vectors record what it asked for. A virtual
 * display is handed out as an owned object whose destructor erases its id from liveVirtual, so
 * displays() lists a virtual only while that object lives. Mirror results come off mirrorStatuses
 * in call order.
 */
#pragma once
#include <deque>
#include <set>
#include <vector>

#include "platform/DisplaySystem.h"

namespace LHTest {

// Displays in memory: brightness per display, virtual displays that appear in the online list with
// the host's vendor number, and mirroring whose statuses the test queues.
class FakeDisplaySystem : public LH::DisplaySystem {
 public:
  struct Screen {
    LH::OnlineDisplay display;
    std::vector<LH::DisplayMode> modes;
    float brightness = 1.0f;
    bool refuseRead = false;
    bool refuseWrite = false;
  };

  std::vector<Screen> screens;
  bool hasBrightness = true;
  bool canMakeVirtual = true;
  int failCreations = 0;  // the next creations that give nothing
  bool failSettings = false;
  bool beginFails = false;
  std::deque<int32_t> mirrorStatuses;  // statuses of the next mirror calls; 0 once empty

  std::vector<LH::VirtualDisplayDescriptor> descriptors;
  std::vector<std::vector<LH::DisplayID>> mirrorCalls;
  std::vector<std::pair<LH::DisplayID, float>> brightnessSets;
  std::set<LH::DisplayID> liveVirtual;
  int restoreConfigurationCalls = 0;
  int userActivityCalls = 0;
  // Virtual ids go 100, 101 and onward and are never reused.
  LH::DisplayID nextVirtualId = 100;

  // The first screen added becomes main, with 1920×1080 as both point and pixel size. The returned
  // reference lives inside screens, so a later addScreen can invalidate it.
  Screen& addScreen(LH::DisplayID id, float brightness, bool builtIn = false) {
    Screen s;
    s.display.id = id;
    s.display.width = s.display.pixelWidth = 1920;
    s.display.height = s.display.pixelHeight = 1080;
    s.display.builtIn = builtIn;
    s.display.main = screens.empty();
    s.display.currentMode = LH::DisplayMode{1920, 1080, 1920, 1080, true};
    s.brightness = brightness;
    screens.push_back(s);
    return screens.back();
  }
  Screen* screen(LH::DisplayID id) {
    for (auto& s : screens)
      if (s.display.id == id) return &s;
    return nullptr;
  }

  std::vector<LH::OnlineDisplay> displays() override {
    std::vector<LH::OnlineDisplay> list;
    for (auto& s : screens) list.push_back(s.display);
    // Virtual entries carry only an id and the vendor number; every other field keeps its default.
    for (auto id : liveVirtual) {
      LH::OnlineDisplay d;
      d.id = id;
      d.vendor = LH::virtualDisplayVendor;
      list.push_back(d);
    }
    return list;
  }
  std::vector<LH::DisplayMode> modes(LH::DisplayID id) override {
    Screen* s = screen(id);
    return s ? s->modes : std::vector<LH::DisplayMode>{};
  }
  bool brightnessAvailable() override { return hasBrightness; }
  std::optional<float> brightness(LH::DisplayID id) override {
    Screen* s = screen(id);
    // A read is refused when brightness is off, the id is unknown, or the screen has refuseRead
    // set.
    if (!hasBrightness || !s || s->refuseRead) return std::nullopt;
    return s->brightness;
  }
  bool setBrightness(LH::DisplayID id, float level) override {
    Screen* s = screen(id);
    if (!hasBrightness || !s || s->refuseWrite) return false;
    s->brightness = level;
    // Only writes that succeed are recorded.
    brightnessSets.emplace_back(id, level);
    return true;
  }
  void declareUserActivity() override { ++userActivityCalls; }
  bool virtualDisplaysAvailable() override { return canMakeVirtual; }

  LH::VirtualDisplayResult createVirtualDisplay(const LH::VirtualDisplayDescriptor& descriptor) override {
    // The descriptor is recorded even when creation then fails.
    descriptors.push_back(descriptor);
    // When both flags are set, a failure still uses up one of failCreations. With failCreations =
    // 2, the first two calls fail and the third succeeds.
    if (!canMakeVirtual || failCreations > 0) {
      if (failCreations > 0) --failCreations;
      return {LH::VirtualDisplayOutcome::creationFailed, nullptr};
    }
    // settingsFailed is checked after the creation failures and takes no id.
    if (failSettings) return {LH::VirtualDisplayOutcome::settingsFailed, nullptr};
    LH::DisplayID id = nextVirtualId++;
    liveVirtual.insert(id);
    return {LH::VirtualDisplayOutcome::made, std::make_unique<Virtual>(this, id)};
  }
  std::optional<int32_t> mirror(const std::vector<LH::DisplayID>& ids, LH::DisplayID target) override {
    // When beginFails is set, the call is not recorded.
    if (beginFails) return std::nullopt;
    mirrorCalls.push_back(ids);
    if (mirrorStatuses.empty()) return 0;
    int32_t status = mirrorStatuses.front();
    mirrorStatuses.pop_front();
    return status;
  }
  void restoreConfiguration() override { ++restoreConfigurationCalls; }

 private:
  struct Virtual : LH::VirtualDisplay {
    Virtual(FakeDisplaySystem* system, LH::DisplayID id) : system(system), displayId(id) {}
    // The destructor reaches back through system, so the fake must outlive every Virtual it made.
    ~Virtual() override { system->liveVirtual.erase(displayId); }
    LH::DisplayID id() const override { return displayId; }
    FakeDisplaySystem* system;
    LH::DisplayID displayId;
  };
};

}  // namespace LHTest
