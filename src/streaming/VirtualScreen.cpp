/*
 * Hides the real displays behind a curtain. A virtual display is created through DisplaySystem,
 * the real displays are dimmed to brightness 0 and mirrored onto it, and restore() undoes the
 * dimming and the mirroring. The levels taken away are kept under "dimmedDisplays" in the
 * settings, written under the settings lock, so that whatever a restore cannot give back is
 * retried by restoreLeftoverBrightness() on a later launch. create() restores and drops any
 * existing display, then calls dimRealDisplays(), which ends by starting mirror(); mirror()
 * retries on the main thread through a weak pointer. macPixelSize() measures the machine's own
 * display and caches the answer in memory and under "macPixelSize".
 */
#include "streaming/VirtualScreen.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Settings.h"

namespace LH {
namespace {

constexpr const char* dimmedKey = "dimmedDisplays";
constexpr const char* macPixelSizeKey = "macPixelSize";

// Bounds for values that end up as uint32_t, such as requested sizes and display ids; negative
// values fail.
bool fitsUInt32(int64_t v) { return v >= 0 && v <= int64_t(UINT32_MAX); }

// A brightness near 0 is no level to go back to: such a display gets a middle level instead.
float levelToRemember(float read) { return read > 0.01f ? read : 0.5f; }

Json entryJson(const DimmedDisplay& d) { return Json{{"id", int64_t(d.id)}, {"b", double(d.brightness)}}; }

bool hasId(const Json& element, const std::set<DisplayID>& ids) {
  if (!element.is_object()) return false;
  auto it = element.find("id");
  // Only integer ids count. An element with a missing or non-integer id never matches, so both
  // callers keep it.
  return it != element.end() && it->is_number_integer() && ids.count(DisplayID(it->get<int64_t>())) > 0;
}

}  // namespace

std::string brightnessText(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  // Adds ".0" only when there is no point, no exponent and no "n" of "inf" or "nan": 1 becomes
  // "1.0", while 0.75 and 1e+20 stay as they are.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

// Both read the list and set it under the settings' lock: set() writes nothing when the list is
// as stored, and a session start then costs no look at the rest of the store (thousands of
// pairings).
void writeDimmedDisplays(Settings& settings, const std::vector<DimmedDisplay>& entries) {
  std::set<DisplayID> ids;
  for (auto& e : entries) ids.insert(e.id);
  std::lock_guard guard(Settings::lock());
  // Entries an earlier restore could not give back stay, so the next launch still tries them.
  Json list = Json::array();
  // Stored objects whose ids are in the new list are dropped, and the new entries go after the
  // rest, so a display listed again carries its fresh level. Elements that are not objects are
  // discarded.
  if (auto stored = settings.value(dimmedKey); stored && stored->is_array())
    for (auto& element : *stored)
      if (element.is_object() && !hasId(element, ids)) list.push_back(element);
  for (auto& e : entries) list.push_back(entryJson(e));
  // Written even when entries is empty; the list then holds only the older leftovers.
  settings.set(dimmedKey, std::move(list));
}

std::vector<DimmedDisplay> giveBrightnessBack(DisplaySystem& system, Settings& settings,
                                              const std::vector<DimmedDisplay>& entries) {
  std::vector<DimmedDisplay> back;
  std::set<DisplayID> backIds;
  // Brightness is set before the lock is taken. When brightness is unavailable, nothing is given
  // back and every stored entry stays.
  bool available = system.brightnessAvailable();
  for (auto& e : entries) {
    if (available && system.setBrightness(e.id, e.brightness)) {
      back.push_back(e);
      backIds.insert(e.id);
    }
  }
  std::lock_guard guard(Settings::lock());
  auto stored = settings.value(dimmedKey);
  // With no stored list there is nothing to clean, and the key is not created.
  if (!stored) return back;
  Json kept = Json::array();
  if (stored->is_array())
    for (auto& element : *stored)
      if (element.is_object() && !hasId(element, backIds)) kept.push_back(element);
  // A stored value that is not an array leaves kept empty, so the key is removed.
  if (kept.empty()) settings.remove(dimmedKey);
  else settings.set(dimmedKey, std::move(kept));
  return back;
}

VirtualScreen::VirtualScreen(std::shared_ptr<DisplaySystem> system, Settings& settings, MainThread& main)
    : system_(std::move(system)), settings_(settings), main_(main) {}

VirtualScreen& VirtualScreen::shared() {
  // Made with make_shared so that weak_from_this() works for mirror()'s retries; it lives until
  // exit.
  static std::shared_ptr<VirtualScreen> screen =
      std::make_shared<VirtualScreen>(makeDisplaySystem(), Settings::shared(), MainThread::shared());
  return *screen;
}

VirtualDisplayDescriptor VirtualScreen::descriptor(int64_t width, int64_t height) {
  // Raises each side to at least 1280 × 720, and the next line clears the low bit: 2561 × 1441
  // gives 2560 × 1440, while 1001 × 701 gives 1280 × 720.
  int64_t w = std::max<int64_t>(width, 1280), h = std::max<int64_t>(height, 720);
  uint32_t evenW = uint32_t(w) & ~1u, evenH = uint32_t(h) & ~1u;
  VirtualDisplayDescriptor d;
  d.name = "Lumenhaven";
  d.maxPixelsWide = evenW;
  d.maxPixelsHigh = evenH;
  // Physical size at 220 pixels per inch: 1920 pixels is 1920 / 220 × 25.4 ≈ 221.7 mm.
  d.widthMillimetres = double(evenW) / 220.0 * 25.4;
  d.heightMillimetres = double(evenH) / 220.0 * 25.4;
  d.productID = 0x4C48;
  d.vendorID = virtualDisplayVendor;
  d.serialNumber = 1;
  d.hiDPI = true;
  // The mode is half of the raised size, not of the evened size: 2561 × 1441 gives 1280 × 720, the
  // HiDPI mode of the 2560 × 1440 maximum.
  d.modeWidth = uint32_t(w / 2);
  d.modeHeight = uint32_t(h / 2);
  d.refreshRate = 60;
  return d;
}

std::optional<DisplayID> VirtualScreen::create(int64_t width, int64_t height) {
  // An existing display is restored before it is dropped, so its brightness changes and mirroring
  // are undone first.
  if (display_) {
    restore();
    dropDisplay();
    hostLog("仮想画面を消しました");
  }
  if (!system_->virtualDisplaysAvailable()) {
    hostLog("この PC では仮想画面を作れません");
    // Without a display to move the desktop to, the dimmed real displays are the curtain. A second
    // call keeps the levels remembered by the first (they now read 0).
    if (dimmed_.empty()) dimRealDisplays();
    return std::nullopt;
  }
  // Checked before descriptor(), which narrows both sides to uint32_t.
  if (!fitsUInt32(width) || !fitsUInt32(height)) {
    hostLog("仮想画面を作れませんでした（作成に失敗）");
    return std::nullopt;
  }
  VirtualDisplayDescriptor d = descriptor(width, height);
  VirtualDisplayResult result = system_->createVirtualDisplay(d);
  if (result.outcome == VirtualDisplayOutcome::creationFailed) {
    hostLog("仮想画面を作れませんでした（作成に失敗）");
    return std::nullopt;
  }
  // An id of 0 is refused because a displayID_ of 0 is what dropDisplay() leaves for no display.
  if (result.outcome != VirtualDisplayOutcome::made || !result.display || result.display->id() == 0) {
    hostLog("仮想画面を作れませんでした");
    return std::nullopt;
  }
  display_ = std::move(result.display);
  displayID_ = display_->id();
  hostLog("仮想画面を作りました id=" + std::to_string(displayID_) + " " + std::to_string(d.maxPixelsWide) + "x" +
          std::to_string(d.maxPixelsHigh));
  // Called only after display_ is set, because mirror() returns at once without it.
  dimRealDisplays();
  return displayID_;
}

void VirtualScreen::dropDisplay() {
  display_.reset();
  displayID_ = 0;
}

std::vector<DisplayID> VirtualScreen::realDisplays() {
  std::vector<DisplayID> ids;
  for (auto& d : system_->displays())
    if (d.id != displayID_ && !d.mirrorsAnother && d.vendor != virtualDisplayVendor) ids.push_back(d.id);
  return ids;
}

void VirtualScreen::dimRealDisplays() {
  std::vector<DisplayID> real = realDisplays();
  if (real.empty()) return;
  system_->declareUserActivity();
  // Only displays whose level could be read and then set to 0 are remembered; the others keep
  // their brightness but are still mirrored.
  dimmed_.clear();
  if (system_->brightnessAvailable()) {
    for (DisplayID id : real) {
      std::optional<float> level = system_->brightness(id);
      if (!level || !system_->setBrightness(id, 0.0f)) continue;
      dimmed_.push_back({id, levelToRemember(*level)});
      hostLog("画面 " + std::to_string(id) + " の明るさを 0 にしました（元 " + brightnessText(*level) + "）");
    }
  }
  // Written even when nothing was dimmed, in which case the stored leftovers from earlier runs are
  // kept.
  writeDimmedDisplays(settings_, dimmed_);
  mirror(std::move(real), 0);
}

void VirtualScreen::mirror(std::vector<DisplayID> displays, int attempt) {
  if (!display_) return;
  // A missing status ends the attempt with no retry; 0 means success; any other status is retried.
  std::optional<int32_t> status = system_->mirror(displays, displayID_);
  if (!status) return;
  if (*status == 0) {
    mirrored_ = true;
    hostLog("本物の画面を仮想画面のミラーにしました（" + std::to_string(attempt + 1) + "回目）");
    return;
  }
  if (attempt >= maxMirrorAttempt) {
    hostLog("ミラーにできませんでした（" + std::to_string(*status) + "）");
    return;
  }
  // With maxMirrorAttempt 8 and a delay of 0.5 s, the last try comes 4 s after the first. Through
  // the weak pointer, a destroyed screen skips the pending retry.
  std::weak_ptr<VirtualScreen> weak = weak_from_this();
  main_.after(seconds(mirrorRetryDelay), [weak, displays = std::move(displays), attempt] {
    if (auto self = weak.lock()) self->mirror(displays, attempt + 1);
  });
}

void VirtualScreen::restore() {
  // Entries that fail keep their settings entry, so dimmed_ can be cleared for all of them; the
  // log says which ones wait for the next launch.
  std::vector<DimmedDisplay> back = giveBrightnessBack(*system_, settings_, dimmed_);
  for (auto& e : dimmed_) {
    bool ok = std::any_of(back.begin(), back.end(), [&](const DimmedDisplay& b) { return b.id == e.id; });
    if (ok)
      hostLog("画面 " + std::to_string(e.id) + " の明るさを戻しました（" + brightnessText(e.brightness) + "）");
    else
      hostLog("画面 " + std::to_string(e.id) + " の明るさを戻せませんでした（次の起動時にもう一度戻します）");
  }
  dimmed_.clear();
  if (mirrored_) {
    system_->restoreConfiguration();
    mirrored_ = false;
    hostLog("ミラーを解除しました");
  }
}

void VirtualScreen::restoreLeftoverBrightness() {
  std::optional<Json> saved = settings_.array(dimmedKey);
  if (!saved) return;
  // A list with any non-object element is left untouched in the settings.
  for (auto& element : *saved)
    if (!element.is_object()) return;
  std::vector<DimmedDisplay> entries;
  for (auto& element : *saved) {
    auto id = element.find("id");
    auto b = element.find("b");
    // Entries without an integer id or a numeric level are skipped. Because the list is rewritten
    // from the failures only, they also leave the settings.
    if (id == element.end() || !id->is_number_integer() || b == element.end() || !b->is_number()) continue;
    // A number that is no display id is skipped like a missing one.
    if (id->is_number_unsigned() ? id->get<uint64_t>() > UINT32_MAX : !fitsUInt32(id->get<int64_t>())) continue;
    entries.push_back({DisplayID(id->get<int64_t>()), float(b->get<double>())});
  }
  std::vector<DimmedDisplay> back;
  std::vector<DimmedDisplay> failed;
  bool available = system_->brightnessAvailable();
  for (auto& e : entries) {
    if (available && system_->setBrightness(e.id, e.brightness)) {
      hostLog("前回の終了時に戻せなかった明るさを戻しました（画面 " + std::to_string(e.id) + "）");
    } else {
      failed.push_back(e);
    }
  }
  // If every entry came back, the key is removed; otherwise only the failed entries are stored
  // again, in the same shape.
  if (failed.empty()) {
    settings_.remove(dimmedKey);
  } else {
    Json list = Json::array();
    for (auto& e : failed) list.push_back(entryJson(e));
    settings_.set(dimmedKey, std::move(list));
  }
}

std::optional<PixelSize> VirtualScreen::nativeHiDPISize(DisplayID display) {
  for (auto& m : system_->modes(display))
    if (m.isDefault && m.pixelWidth == 2 * m.width) return PixelSize{2 * m.width, 2 * m.height};
  return std::nullopt;
}

std::optional<PixelSize> VirtualScreen::savedMacPixelSize() {
  std::optional<Json> saved = settings_.array(macPixelSizeKey);
  // Accepts exactly two integers, each within int64_t; anything else gives nothing.
  if (!saved || saved->size() != 2) return std::nullopt;
  for (auto& v : *saved)
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
      return std::nullopt;
  return PixelSize{(*saved)[0].get<int64_t>(), (*saved)[1].get<int64_t>()};
}

std::optional<PixelSize> VirtualScreen::macPixelSize() {
  // While the virtual display exists, a cached size is returned without asking the system.
  if (display_ && macPixelSizeCache_) return macPixelSizeCache_;
  std::vector<OnlineDisplay> candidates;
  for (auto& d : system_->displays())
    if (d.vendor != virtualDisplayVendor) candidates.push_back(d);
  // With only virtual displays online, falls back to the in-memory cache, then to the saved size.
  if (candidates.empty()) return macPixelSizeCache_ ? macPixelSizeCache_ : savedMacPixelSize();
  auto builtIn =
      std::find_if(candidates.begin(), candidates.end(), [](const OnlineDisplay& d) { return d.builtIn; });
  // Measures the built-in display if there is one, otherwise the first non-virtual display.
  const OnlineDisplay& measured = builtIn != candidates.end() ? *builtIn : candidates.front();
  std::optional<PixelSize> native = nativeHiDPISize(measured.id);
  if (!measured.mirrorsAnother && measured.currentMode && measured.currentMode->width > 0) {
    int64_t threshold = native ? int64_t(0.8 * double(native->width)) : 0;
    const DisplayMode& mode = *measured.currentMode;
    // The current mode counts only if twice its width reaches 80% of the native width. With a
    // native width of 3024 the threshold is 2419, so a current width of 1512 (3024) is taken and
    // 1024 (2048) is not. Without a native size the threshold is 0.
    if (2 * mode.width >= threshold) {
      PixelSize size{2 * mode.width, 2 * mode.height};
      macPixelSizeCache_ = size;
      settings_.set(macPixelSizeKey, Json::array({size.width, size.height}));
      return size;
    }
  }
  // Otherwise tries the cache, then the saved size, then the native size, in that order; the
  // result is cached but not saved.
  std::optional<PixelSize> result = macPixelSizeCache_;
  if (!result) result = savedMacPixelSize();
  if (!result) result = native;
  macPixelSizeCache_ = result;
  return result;
}

}  // namespace LH
