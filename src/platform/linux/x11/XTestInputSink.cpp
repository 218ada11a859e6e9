#include "platform/linux/x11/XTestInputSink.h"

#include <xcb/randr.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/Log.h"

namespace LH {
namespace {

constexpr uint8_t evdevOffset = 8;
// Left-hand modifier keys (evdev codes) and the InputSink bit each stands for.
constexpr struct {
  uint32_t bit;
  uint8_t evdev;
  uint8_t rightEvdev;
} modifierKeys[] = {{InputSink::shift, 42, 54}, {InputSink::control, 29, 97}, {InputSink::alt, 56, 100},
                    {InputSink::meta, 125, 126}};
constexpr uint8_t evdevReturn = 28, evdevTab = 15;
constexpr size_t maxSpares = 16;

uint8_t xButton(uint8_t button) {
  switch (button) {
    case 0: return 1;
    case 1: return 3;
    default: return 2;
  }
}

int16_t clampCoordinate(double v) { return int16_t(std::clamp(std::lround(v), -32768L, 32767L)); }

}  // namespace

std::shared_ptr<InputSink> InputSink::system() {
  auto sink = XTestInputSink::open();
  if (!sink) hostLog("X サーバーに XTest がないため、リモートからの入力は使えません");
  return sink;
}

std::unique_ptr<XTestInputSink> XTestInputSink::open(const char* display) {
  auto x = X11Connection::open(display);
  if (!x || !x->has(&xcb_test_id)) return nullptr;
  auto version = xcb_test_get_version_reply(x->get(), xcb_test_get_version(x->get(), 2, 2), nullptr);
  if (!version) return nullptr;
  free(version);
  return std::unique_ptr<XTestInputSink>(new XTestInputSink(std::move(x)));
}

XTestInputSink::XTestInputSink(std::unique_ptr<X11Connection> x) : x_(std::move(x)) {
  if (x_->has(&xcb_randr_id)) {
    randrEvent_ = xcb_get_extension_data(x_->get(), &xcb_randr_id)->first_event;
    auto v = xcb_randr_query_version_reply(x_->get(), xcb_randr_query_version(x_->get(), 1, 5), nullptr);
    free(v);
    xcb_randr_select_input(x_->get(), x_->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  monitors_ = x11Monitors(*x_);
  monitorsRead_ = std::chrono::steady_clock::now();
  findSpareKeycodes();
  flush();
}

XTestInputSink::~XTestInputSink() { releaseHeld(); }

void XTestInputSink::findSpareKeycodes() {
  const xcb_setup_t* setup = xcb_get_setup(x_->get());
  uint8_t min = setup->min_keycode, max = setup->max_keycode;
  auto reply = xcb_get_keyboard_mapping_reply(x_->get(), xcb_get_keyboard_mapping(x_->get(), min, max - min + 1),
                                              nullptr);
  if (!reply) return;
  keysymsPerKeycode_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  auto symbolsOf = [&](int keycode) { return syms + size_t(keycode - min) * keysymsPerKeycode_; };
  // Keycodes with no symbols at all, from the top: the ones no keyboard sends.
  for (int kc = max; kc > min && spares_.size() < maxSpares; --kc) {
    const xcb_keysym_t* s = symbolsOf(kc);
    if (std::all_of(s, s + keysymsPerKeycode_, [](xcb_keysym_t k) { return k == 0; })) {
      spares_.push_back({uint8_t(kc)});
      spareOriginal_.insert(spareOriginal_.end(), s, s + keysymsPerKeycode_);
    }
  }
  // A full keymap: borrow the highest keycode and put its symbols back afterwards.
  if (spares_.empty() && max > min) {
    spares_.push_back({max});
    const xcb_keysym_t* s = symbolsOf(max);
    spareOriginal_.assign(s, s + keysymsPerKeycode_);
  }
  free(reply);
}

void XTestInputSink::refreshMonitorsIfChanged(bool missed) {
  auto now = std::chrono::steady_clock::now();
  // Monitors set by hand (xrandr --setmonitor) raise no event: look again now and then, and when
  // asked for one we do not know.
  bool changed = now - monitorsRead_ > std::chrono::seconds(2) ||
                 (missed && now - monitorsRead_ > std::chrono::milliseconds(500));
  while (xcb_generic_event_t* e = xcb_poll_for_event(x_->get())) {
    uint8_t type = e->response_type & 0x7f;
    if (randrEvent_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent_ + XCB_RANDR_NOTIFY))
      changed = true;
    free(e);
  }
  if (changed) {
    monitors_ = x11Monitors(*x_);
    monitorsRead_ = now;
  }
}

uint32_t XTestInputSink::mainDisplay() {
  refreshMonitorsIfChanged();
  for (const auto& m : monitors_)
    if (m.primary) return m.id;
  return monitors_.empty() ? 0 : monitors_.front().id;
}

std::optional<DisplayRect> XTestInputSink::displayBounds(uint32_t display) {
  for (bool missed : {false, true}) {
    refreshMonitorsIfChanged(missed);
    for (const auto& m : monitors_)
      if (m.id == display) return DisplayRect{double(m.x), double(m.y), double(m.width), double(m.height)};
  }
  return std::nullopt;
}

void XTestInputSink::fake(uint8_t type, uint8_t detail, int16_t x, int16_t y) {
  xcb_test_fake_input(x_->get(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? x_->root() : XCB_NONE,
                      x, y, 0);
}

void XTestInputSink::flush() { xcb_flush(x_->get()); }

void XTestInputSink::moveTo(double x, double y) {
  int16_t px = clampCoordinate(x), py = clampCoordinate(y);
  fake(XCB_MOTION_NOTIFY, 0, px, py);
  pointerX_ = px;
  pointerY_ = py;
}

void XTestInputSink::move(double x, double y, Motion) {
  // X makes a drag of any motion while a button is held.
  moveTo(x, y);
  flush();
}

void XTestInputSink::button(uint8_t button, bool down, double x, double y, int64_t) {
  // X clients count multiple clicks themselves from the timing.
  if (clampCoordinate(x) != pointerX_ || clampCoordinate(y) != pointerY_) moveTo(x, y);
  uint8_t b = xButton(button);
  if (down) {
    if (heldButtons_.insert(b).second) fake(XCB_BUTTON_PRESS, b);
  } else {
    heldButtons_.erase(b);
    fake(XCB_BUTTON_RELEASE, b);
  }
  flush();
}

void XTestInputSink::wheelSteps(int32_t& accumulated, int32_t delta, uint8_t positive, uint8_t negative) {
  if (delta == 0) return;
  // A change of direction starts afresh rather than first paying back the other way.
  if ((delta > 0) != (accumulated > 0) && accumulated != 0) accumulated = 0;
  int64_t total = int64_t(accumulated) + delta;
  int64_t steps = total / pixelsPerWheelStep;
  int64_t rest = total % pixelsPerWheelStep;
  if (std::llabs(steps) > maxWheelStepsPerEvent) {
    steps = steps > 0 ? maxWheelStepsPerEvent : -maxWheelStepsPerEvent;
    rest = 0;
  }
  accumulated = int32_t(rest);
  uint8_t b = steps > 0 ? positive : negative;
  for (int64_t i = 0; i < std::llabs(steps); ++i) {
    fake(XCB_BUTTON_PRESS, b);
    fake(XCB_BUTTON_RELEASE, b);
  }
}

void XTestInputSink::wheel(int32_t dx, int32_t dy) {
  wheelSteps(wheelY_, dy, 4, 5);
  wheelSteps(wheelX_, dx, 6, 7);
  flush();
}

void XTestInputSink::press(uint8_t keycode) {
  if (heldKeys_.insert(keycode).second) fake(XCB_KEY_PRESS, keycode);
}

void XTestInputSink::release(uint8_t keycode) {
  if (heldKeys_.erase(keycode)) fake(XCB_KEY_RELEASE, keycode);
}

void XTestInputSink::tap(uint8_t keycode) {
  press(keycode);
  release(keycode);
}

void XTestInputSink::key(uint16_t evdevCode, bool down, uint32_t modifiers) {
  if (evdevCode + evdevOffset > 255) return;
  uint8_t keycode = uint8_t(evdevCode + evdevOffset);
  for (const auto& m : modifierKeys) {
    uint8_t left = m.evdev + evdevOffset, right = m.rightEvdev + evdevOffset;
    bool held = heldKeys_.count(left) || heldKeys_.count(right);
    bool wanted = modifiers & m.bit;
    if (wanted && !held) {
      press(left);
    } else if (!wanted && held) {
      release(left);
      release(right);
    }
  }
  if (down) press(keycode);
  else release(keycode);
  flush();
}

uint32_t XTestInputSink::keysymFor(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c < 0x100 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return 0x01000000 | c;
}

void XTestInputSink::typeText(std::u32string_view codePoints) {
  for (char32_t c : codePoints) {
    if (c == U'\n' || c == U'\r') {
      tap(evdevReturn + evdevOffset);
      continue;
    }
    if (c == U'\t') {
      tap(evdevTab + evdevOffset);
      continue;
    }
    uint32_t keysym = keysymFor(c);
    if (!keysym || spares_.empty()) continue;
    auto spare = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keysym == keysym; });
    if (spare == spares_.end()) {
      // The least recently used spare: a binding stays until the session ends, so clients that read
      // the keymap late still find the symbol they were sent.
      spare = std::min_element(spares_.begin(), spares_.end(),
                               [](const Spare& a, const Spare& b) { return a.lastUse < b.lastUse; });
      if (heldKeys_.count(spare->keycode)) release(spare->keycode);
      std::vector<xcb_keysym_t> syms(keysymsPerKeycode_, keysym);
      xcb_change_keyboard_mapping(x_->get(), 1, spare->keycode, keysymsPerKeycode_, syms.data());
      spare->keysym = keysym;
    }
    spare->lastUse = ++uses_;
    tap(spare->keycode);
  }
  flush();
  refreshMonitorsIfChanged();  // drains the mapping notifications our own changes cause
}

void XTestInputSink::restoreSpares() {
  for (size_t i = 0; i < spares_.size(); ++i) {
    if (!spares_[i].keysym) continue;
    xcb_change_keyboard_mapping(x_->get(), 1, spares_[i].keycode, keysymsPerKeycode_,
                                spareOriginal_.data() + i * keysymsPerKeycode_);
    spares_[i].keysym = 0;
  }
}

void XTestInputSink::releaseHeld() {
  for (auto it = heldKeys_.rbegin(); it != heldKeys_.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
  heldKeys_.clear();
  for (uint8_t b : heldButtons_) fake(XCB_BUTTON_RELEASE, b);
  heldButtons_.clear();
  wheelX_ = wheelY_ = 0;
  restoreSpares();
  flush();
}

}  // namespace LH
