/*
 * Lists displays and sets their brightness through RandR on a dedicated X connection. The
 * constructor finds the root of the chosen screen, requires RandR 1.2 or later and looks up the
 * EDID atom; usable_ gates every later query. displays walks the active CRTCs of the current
 * screen resources, modes matches an output's mode ids against those resources, and brightness
 * reads or writes the gamma ramp of the CRTC that crtcOf finds for an output. Every reply is freed
 * by Reply when it leaves scope.
 */
#include "platform/linux/x11/RandrDisplaySystem.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/Log.h"

namespace LH {
namespace {

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Matches connector names by prefix and case, so a name such as "eDP-1" or "LVDS1" counts as a
// built-in panel.
bool isBuiltInName(std::string_view name) {
  for (std::string_view prefix : {"eDP", "LVDS", "DSI"})
    if (name.substr(0, prefix.size()) == prefix) return true;
  return false;
}

}  // namespace

RandrDisplaySystem::RandrDisplaySystem(const char* displayName) {
  int screenNumber = 0;
  c_ = xcb_connect(displayName, &screenNumber);
  if (!c_ || xcb_connection_has_error(c_)) {
    hostLog("X サーバーにつながらないため、画面の明るさを変えられません");
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
  // xcb_connect fills screenNumber from the display name; a number past the last screen leaves rem
  // at zero and the object unusable.
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return;
  root_ = it.data->root;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, &xcb_randr_id);
  if (!ext || !ext->present) {
    hostLog("X サーバーに RandR がないため、画面の明るさを変えられません");
    return;
  }
  // Version 1.6 is only what the client offers; the reply holds the version the server agrees to.
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 6), nullptr));
  // Gamma ramps and CRTCs came with 1.2.
  if (!version || (version->major_version == 1 && version->minor_version < 2)) {
    hostLog("X サーバーの RandR が古いため、画面の明るさを変えられません");
    return;
  }
  static const char edid[] = "EDID";
  // only_if_exists is 1, so the atom is not created, and sizeof edid - 1 leaves out the
  // terminating null.
  Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, sizeof edid - 1, edid), nullptr));
  // Without the atom edidAtom_ stays XCB_ATOM_NONE and vendorOf returns 0, but the display system
  // is still usable.
  if (atom) edidAtom_ = atom->atom;
  usable_ = true;
}

RandrDisplaySystem::~RandrDisplaySystem() {
  if (c_) xcb_disconnect(c_);
}

uint32_t RandrDisplaySystem::vendorOf(xcb_randr_output_t output) {
  if (edidAtom_ == XCB_ATOM_NONE) return 0;
  // The manufacturer id sits in bytes 8 and 9 of the EDID block.
  Reply<xcb_randr_get_output_property_reply_t> prop(xcb_randr_get_output_property_reply(
      c_, xcb_randr_get_output_property(c_, output, edidAtom_, XCB_ATOM_ANY, 0, 32, 0, 0), nullptr));
  // The request asks for at most 32 four-byte units, 128 bytes; format 8 and at least 10 bytes are
  // needed before bytes 8 and 9 are read.
  if (!prop || prop->format != 8 || xcb_randr_get_output_property_data_length(prop.get()) < 10) return 0;
  const uint8_t* data = xcb_randr_get_output_property_data(prop.get());
  // Byte 8 is the high byte: bytes 1 and 2 give 258.
  return (uint32_t(data[8]) << 8) | data[9];
}

std::vector<OnlineDisplay> RandrDisplaySystem::displays() {
  std::vector<OnlineDisplay> list;
  if (!usable_) return list;
  Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
      c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr));
  if (!res) return list;
  Reply<xcb_randr_get_output_primary_reply_t> primaryReply(
      xcb_randr_get_output_primary_reply(c_, xcb_randr_get_output_primary(c_, root_), nullptr));
  // With no primary set this is XCB_NONE, no output matches it, and the step after the loop picks
  // a main display.
  xcb_randr_output_t primary = primaryReply ? primaryReply->output : XCB_NONE;

  const xcb_randr_mode_info_t* modeInfos = xcb_randr_get_screen_resources_current_modes(res.get());
  int modeCount = xcb_randr_get_screen_resources_current_modes_length(res.get());
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
  int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(res.get());

  for (int i = 0; i < crtcCount; ++i) {
    Reply<xcb_randr_get_crtc_info_reply_t> crtc(
        xcb_randr_get_crtc_info_reply(c_, xcb_randr_get_crtc_info(c_, crtcs[i], res->config_timestamp), nullptr));
    // A CRTC with no mode or no outputs shows nothing and is skipped.
    if (!crtc || crtc->mode == XCB_NONE || crtc->num_outputs == 0) continue;
    const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(crtc.get());
    // Outputs sharing a CRTC show one picture through one gamma ramp: they count as one display.
    xcb_randr_output_t output = outputs[0];
    // The primary output wins wherever it sits among the CRTC's outputs; otherwise the first one
    // names the display.
    for (int k = 0; k < crtc->num_outputs; ++k)
      if (outputs[k] == primary) output = primary;
    Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, output, res->config_timestamp), nullptr));
    OnlineDisplay d;
    d.id = output;
    d.x = crtc->x;
    d.y = crtc->y;
    // Both the layout size and the pixel size are the CRTC's, since X11 reports no separate scale.
    d.width = d.pixelWidth = crtc->width;
    d.height = d.pixelHeight = crtc->height;
    d.vendor = vendorOf(output);
    d.main = output == primary;
    bool preferred = false;
    if (info) {
      std::string_view name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                            size_t(xcb_randr_get_output_info_name_length(info.get())));
      d.builtIn = isBuiltInName(name);
      const xcb_randr_mode_t* modes = xcb_randr_get_output_info_modes(info.get());
      // The preferred modes are the first num_preferred entries of the output's list; num_modes
      // bounds the loop as well.
      for (int k = 0; k < info->num_preferred && k < info->num_modes; ++k)
        if (modes[k] == crtc->mode) preferred = true;
    }
    // When the CRTC's mode id is not among the resources' modes, currentMode keeps its default.
    for (int m = 0; m < modeCount; ++m) {
      if (modeInfos[m].id != crtc->mode) continue;
      d.currentMode = DisplayMode{modeInfos[m].width, modeInfos[m].height, modeInfos[m].width, modeInfos[m].height,
                                  preferred};
    }
    list.push_back(d);
  }
  // Exactly one display ends up main and first: with no primary the first one is marked, otherwise
  // rotate moves it to the front and keeps the others' order, so [A, B, C] with C main becomes [C,
  // A, B].
  auto main = std::find_if(list.begin(), list.end(), [](const OnlineDisplay& d) { return d.main; });
  if (main == list.end() && !list.empty()) list.front().main = true;
  else if (main != list.end()) std::rotate(list.begin(), main, main + 1);
  return list;
}

std::vector<DisplayMode> RandrDisplaySystem::modes(DisplayID display) {
  std::vector<DisplayMode> list;
  if (!usable_) return list;
  Reply<xcb_randr_get_screen_resources_current_reply_t> res(xcb_randr_get_screen_resources_current_reply(
      c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr));
  if (!res) return list;
  Reply<xcb_randr_get_output_info_reply_t> info(
      xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, display, res->config_timestamp), nullptr));
  if (!info) return list;
  const xcb_randr_mode_info_t* modeInfos = xcb_randr_get_screen_resources_current_modes(res.get());
  int modeCount = xcb_randr_get_screen_resources_current_modes_length(res.get());
  const xcb_randr_mode_t* modes = xcb_randr_get_output_info_modes(info.get());
  // Modes follow the output's order, so k < num_preferred marks the leading preferred ones.
  for (int k = 0; k < info->num_modes; ++k)
    for (int m = 0; m < modeCount; ++m)
      if (modeInfos[m].id == modes[k])
        list.push_back(DisplayMode{modeInfos[m].width, modeInfos[m].height, modeInfos[m].width, modeInfos[m].height,
                                   k < info->num_preferred});
  return list;
}

xcb_randr_crtc_t RandrDisplaySystem::crtcOf(DisplayID output) {
  if (!usable_) return XCB_NONE;
  Reply<xcb_randr_get_output_info_reply_t> info(
      xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, output, XCB_CURRENT_TIME), nullptr));
  // An output that lights no CRTC reports XCB_NONE, which brightness and setBrightness treat as
  // not available.
  return info ? info->crtc : XCB_NONE;
}

std::optional<float> RandrDisplaySystem::brightness(DisplayID display) {
  xcb_randr_crtc_t crtc = crtcOf(display);
  if (crtc == XCB_NONE) return std::nullopt;
  Reply<xcb_randr_get_crtc_gamma_reply_t> gamma(
      xcb_randr_get_crtc_gamma_reply(c_, xcb_randr_get_crtc_gamma(c_, crtc), nullptr));
  if (!gamma || gamma->size == 0) return std::nullopt;
  // The level is the top of the ramp: a brightness setting scales the whole ramp.
  size_t last = gamma->size - 1;
  // The channels' largest last entry is the level: a top of 32768 reads as about 0.5.
  uint16_t top = std::max({xcb_randr_get_crtc_gamma_red(gamma.get())[last],
                           xcb_randr_get_crtc_gamma_green(gamma.get())[last],
                           xcb_randr_get_crtc_gamma_blue(gamma.get())[last]});
  return float(top) / 65535.0f;
}

bool RandrDisplaySystem::setBrightness(DisplayID display, float level) {
  xcb_randr_crtc_t crtc = crtcOf(display);
  if (crtc == XCB_NONE || !std::isfinite(level)) return false;
  // NaN and infinities are refused above because clamp would pass NaN through unchanged.
  level = std::clamp(level, 0.0f, 1.0f);
  Reply<xcb_randr_get_crtc_gamma_size_reply_t> size(
      xcb_randr_get_crtc_gamma_size_reply(c_, xcb_randr_get_crtc_gamma_size(c_, crtc), nullptr));
  if (!size || size->size < 2) return false;
  // A linear ramp scaled by the level; the ramp found before is never kept, since a server can
  // start with one that is all zeros.
  std::vector<uint16_t> ramp(size->size);
  // For a 256-entry ramp at level 0.5, entry 0 is 0 and entry 255 is lround(32767.5) = 32768,
  // which brightness then reads back as about 0.5.
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = uint16_t(std::lround(double(level) * 65535.0 * double(i) / double(ramp.size() - 1)));
  // The same ramp goes to red, green and blue, and the checked request waits for the server's
  // verdict.
  xcb_generic_error_t* error = xcb_request_check(
      c_, xcb_randr_set_crtc_gamma_checked(c_, crtc, uint16_t(ramp.size()), ramp.data(), ramp.data(), ramp.data()));
  if (error) {
    std::free(error);
    return false;
  }
  return true;
}

// Resets the screen saver as input would, and flushes so the request is sent at once instead of
// with the next one.
void RandrDisplaySystem::declareUserActivity() {
  if (!c_ || xcb_connection_has_error(c_)) return;
  xcb_force_screen_saver(c_, XCB_SCREEN_SAVER_RESET);
  xcb_flush(c_);
}

// X11 has no virtual outputs, so creation always reports creationFailed with no display.
VirtualDisplayResult RandrDisplaySystem::createVirtualDisplay(const VirtualDisplayDescriptor&) {
  return VirtualDisplayResult{VirtualDisplayOutcome::creationFailed, nullptr};
}

std::optional<int32_t> RandrDisplaySystem::mirror(const std::vector<DisplayID>&, DisplayID) {
  // Only a virtual output could be mirrored onto, and X11 has none.
  return std::nullopt;
}

std::shared_ptr<DisplaySystem> makeDisplaySystem() { return std::make_shared<RandrDisplaySystem>(); }

}  // namespace LH
