#include "platform/linux/x11/XTestInputSink.h"

#include <xcb/randr.h>
#include <xcb/xtest.h>
// xcb's XKB header names a field `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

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
constexpr size_t maxSpares = 64;
// A root-window property listing the empty keycodes we bound, so a later run can clear what a run
// that ended without its session's end (killed, or quit with a client connected) left bound.
constexpr char boundKeycodesProperty[] = "_LUMENHAVEN_TEXT_KEYCODES";
constexpr size_t ownRequestsKept = 512;
// A root-window property listing the keycodes whose auto-repeat we switched off while the client
// held them, so a later run can switch it back on where a killed run left it off.
constexpr char noRepeatProperty[] = "_LUMENHAVEN_NO_REPEAT_KEYCODES";
// Root-window properties listing the keycodes and the buttons the client holds down, so a later
// run can let go of what a killed one left down (with another client connected, the server keeps
// them down after the run has gone).
constexpr char heldKeysProperty[] = "_LUMENHAVEN_HELD_KEYCODES";
constexpr char heldButtonsProperty[] = "_LUMENHAVEN_HELD_BUTTONS";

// Keypad keys and the symbol on their cap. The client's keypad has no Num Lock: its digits are
// digits whatever the X server's Num Lock says.
constexpr struct {
  uint8_t evdev;
  uint32_t keysym;
} keypadKeys[] = {
    {82, XKB_KEY_KP_0},        {79, XKB_KEY_KP_1},        {80, XKB_KEY_KP_2},     {81, XKB_KEY_KP_3},
    {75, XKB_KEY_KP_4},        {76, XKB_KEY_KP_5},        {77, XKB_KEY_KP_6},     {71, XKB_KEY_KP_7},
    {72, XKB_KEY_KP_8},        {73, XKB_KEY_KP_9},        {83, XKB_KEY_KP_Decimal}, {95, XKB_KEY_KP_Separator},
    {55, XKB_KEY_KP_Multiply}, {78, XKB_KEY_KP_Add},      {74, XKB_KEY_KP_Subtract}, {98, XKB_KEY_KP_Divide},
    {96, XKB_KEY_KP_Enter},    {117, XKB_KEY_KP_Equal},
};

uint32_t internAtom(xcb_connection_t* c, const char* name) {
  auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  uint32_t atom = reply ? reply->atom : 0;
  free(reply);
  return atom;
}

void setRepeat(xcb_connection_t* c, uint8_t keycode, bool on) {
  uint32_t values[] = {keycode, on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
  xcb_change_keyboard_control(c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
}

uint8_t xButton(uint8_t button) {
  switch (button) {
    case 0: return 1;
    case 1: return 3;
    default: return 2;
  }
}

int16_t clampCoordinate(double v) { return int16_t(std::clamp(std::lround(v), -32768L, 32767L)); }

// The character a keymap symbol types; 0 for keypad, function, dead and modifier keys, whose
// effect depends on more than the symbol, and for control characters.
char32_t typedCharacter(xkb_keysym_t sym) {
  if (sym >= 0xfe00 && sym < 0x01000000) return 0;
  char32_t c = xkb_keysym_to_utf32(sym);
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return 0;
  return c;
}

}  // namespace

void XTestInputSink::XkbDeleter::operator()(xkb_context* c) const { xkb_context_unref(c); }
void XTestInputSink::XkbDeleter::operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }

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
  setUpKeymap();
  restoreLeftRepeats();
  releaseLeftHeld();
  flush();
}

XTestInputSink::~XTestInputSink() { releaseHeld(); }

void XTestInputSink::setUpKeymap() {
  uint8_t event = 0;
  if (xkb_x11_setup_xkb_extension(x_->get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &event, nullptr)) {
    xkbDevice_ = xkb_x11_get_core_keyboard_device_id(x_->get());
    xkbContext_.reset(xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
  }
  if (xkbDevice_ >= 0 && xkbContext_) {
    xkbEvent_ = event;
    const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    const uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                           XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                           XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    xcb_xkb_select_events_aux(x_->get(), uint16_t(xkbDevice_), events, 0, 0, parts, parts, &details);
  } else {
    hostLog("X サーバーのキー配列を読めないため、文字はすべて予備のキーで入力します");
  }
  clearLeftBindings();
  loadKeymap();
}

// The keycodes a run listed in a root-window property of ours (the property is deleted as it is
// read); `atom` becomes the property's atom, 0 when it has none.
std::vector<uint8_t> XTestInputSink::takeKeycodeList(const char* name, uint32_t& atom) {
  std::vector<uint8_t> out;
  const xcb_setup_t* setup = xcb_get_setup(x_->get());
  for (uint8_t kc : takeByteList(name, atom))
    if (kc >= setup->min_keycode && kc <= setup->max_keycode) out.push_back(kc);
  return out;
}

std::vector<uint8_t> XTestInputSink::takeByteList(const char* name, uint32_t& atom) {
  std::vector<uint8_t> out;
  atom = internAtom(x_->get(), name);
  if (!atom) return out;
  auto property = xcb_get_property_reply(
      x_->get(), xcb_get_property(x_->get(), 1, x_->root(), atom, XCB_ATOM_CARDINAL, 0, 256), nullptr);
  if (!property) return out;
  if (property->format == 8) {
    auto* bytes = static_cast<const uint8_t*>(xcb_get_property_value(property));
    out.assign(bytes, bytes + xcb_get_property_value_length(property));
  }
  free(property);
  return out;
}

void XTestInputSink::releaseLeftHeld() {
  std::vector<uint8_t> keys = takeKeycodeList(heldKeysProperty, heldKeysProperty_);
  std::vector<uint8_t> buttons = takeByteList(heldButtonsProperty, heldButtonsProperty_);
  if (keys.empty() && buttons.empty()) return;
  // Only what is still down: the user may have pressed and let go of it since.
  int released = 0;
  if (auto map = xcb_query_keymap_reply(x_->get(), xcb_query_keymap(x_->get()), nullptr)) {
    for (uint8_t kc : keys) {
      if (!(map->keys[kc / 8] & (1u << (kc % 8)))) continue;
      fake(XCB_KEY_RELEASE, kc);
      ++released;
    }
    free(map);
  }
  if (auto pointer = xcb_query_pointer_reply(x_->get(), xcb_query_pointer(x_->get(), x_->root()), nullptr)) {
    for (uint8_t b : buttons) {
      if (b < 1 || b > 5 || !(pointer->mask & (XCB_BUTTON_MASK_1 << (b - 1)))) continue;
      fake(XCB_BUTTON_RELEASE, b);
      ++released;
    }
    free(pointer);
  }
  if (released)
    hostLog("前回の実行が押したままにしたキーとボタンを離しました（" + std::to_string(released) + "個）");
}

void XTestInputSink::recordHeld(std::set<uint8_t>& recorded, uint32_t atom, uint8_t value, bool held) {
  bool changed = held ? recorded.insert(value).second : recorded.erase(value) > 0;
  if (!changed || !atom) return;
  if (recorded.empty()) {
    xcb_delete_property(x_->get(), x_->root(), atom);
    return;
  }
  std::vector<uint8_t> values(recorded.begin(), recorded.end());
  xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, x_->root(), atom, XCB_ATOM_CARDINAL, 8,
                      uint32_t(values.size()), values.data());
}

void XTestInputSink::restoreLeftRepeats() {
  for (uint8_t kc : takeKeycodeList(noRepeatProperty, repeatProperty_)) setRepeat(x_->get(), kc, true);
}

void XTestInputSink::clearLeftBindings() {
  for (uint8_t kc : takeKeycodeList(boundKeycodesProperty, boundProperty_)) {
    auto map = xcb_get_keyboard_mapping_reply(x_->get(), xcb_get_keyboard_mapping(x_->get(), kc, 1), nullptr);
    if (!map) continue;
    // Only a binding of ours: one symbol, on some levels, nothing else.
    const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(map);
    int n = map->keysyms_per_keycode;
    bool ours = n > 0 && s[0] != 0 && std::all_of(s, s + n, [&](xcb_keysym_t k) { return k == s[0] || k == 0; });
    if (ours) {
      std::vector<xcb_keysym_t> none(size_t(n), 0);
      auto cookie = xcb_change_keyboard_mapping(x_->get(), 1, kc, uint8_t(n), none.data());
      ownMapRequests_.push_back(uint16_t(cookie.sequence));
    }
    free(map);
  }
}

void XTestInputSink::loadKeymap() {
  keymapChanged_ = false;
  if (xkbEvent_) {
    keymap_.reset(xkb_x11_keymap_new_from_device(xkbContext_.get(), x_->get(), xkbDevice_,
                                                 XKB_KEYMAP_COMPILE_NO_FLAGS));
  }
  findSpares();
  levelKeys_.clear();
  levelModsHeld_ = 0;
  strokes_.clear();
  strokesFor_ = 0xffff;
  if (!keymap_) return;
  // The keys that choose a level, by the modifier each really sets when pressed.
  xkb_state* state = xkb_state_new(keymap_.get());
  for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_.get()); kc <= xkb_keymap_max_keycode(keymap_.get()) && kc < 256;
       ++kc) {
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(keymap_.get(), kc, 0, 0, &syms) != 1) continue;
    if (syms[0] != XKB_KEY_Shift_L && syms[0] != XKB_KEY_Shift_R && syms[0] != XKB_KEY_ISO_Level3_Shift &&
        syms[0] != XKB_KEY_ISO_Level5_Shift)
      continue;
    xkb_state_update_mask(state, 0, 0, 0, 0, 0, 0);
    xkb_state_update_key(state, kc, XKB_KEY_DOWN);
    xkb_mod_mask_t mask = xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED);
    xkb_state_update_key(state, kc, XKB_KEY_UP);
    if (mask == 0 || mask > 0xff || (mask & (mask - 1))) continue;
    if (std::none_of(levelKeys_.begin(), levelKeys_.end(), [&](auto& k) { return k.first == mask; }))
      levelKeys_.emplace_back(uint8_t(mask), uint8_t(kc));
  }
  xkb_state_unref(state);
}

void XTestInputSink::findSpares() {
  const xcb_setup_t* setup = xcb_get_setup(x_->get());
  uint8_t min = setup->min_keycode, max = setup->max_keycode;
  auto reply = xcb_get_keyboard_mapping_reply(x_->get(), xcb_get_keyboard_mapping(x_->get(), min, max - min + 1),
                                              nullptr);
  if (!reply) return;
  keysymsPerKeycode_ = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  auto symbolsOf = [&](int keycode) { return syms + size_t(keycode - min) * keysymsPerKeycode_; };
  std::vector<Spare> found;
  auto previous = [&](int kc) {
    auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == kc; });
    return it == spares_.end() ? nullptr : &*it;
  };
  // Keycodes with no symbols at all, from the top: the ones no keyboard sends. One we bound keeps
  // its binding; one another client has bound since is no longer ours.
  for (int kc = max; kc > min && found.size() < maxSpares; --kc) {
    const xcb_keysym_t* s = symbolsOf(kc);
    Spare* before = previous(kc);
    bool empty = std::all_of(s, s + keysymsPerKeycode_, [](xcb_keysym_t k) { return k == 0; });
    // The server keeps our symbol on the levels the key's type has and none on the rest.
    bool ours = before && before->keysym && s[0] == before->keysym &&
                std::all_of(s, s + keysymsPerKeycode_, [&](xcb_keysym_t k) { return k == before->keysym || k == 0; });
    if (ours) {
      found.push_back(*before);
    } else if (empty) {
      Spare spare = before ? *before : Spare{uint8_t(kc)};
      spare.keysym = 0;
      spare.original.assign(keysymsPerKeycode_, 0);
      found.push_back(spare);
    }
  }
  // A full keymap: borrow the highest keycode and put its symbols back afterwards.
  if (found.empty() && max > min) {
    Spare* before = previous(max);
    if (before && before->keysym) {
      found.push_back(*before);
    } else {
      Spare spare{max};
      spare.original.assign(symbolsOf(max), symbolsOf(max) + keysymsPerKeycode_);
      found.push_back(spare);
    }
  }
  spares_ = std::move(found);
  free(reply);
}

void XTestInputSink::buildStrokes(uint8_t lockedMods, uint8_t lockedGroup) {
  strokesFor_ = uint16_t(lockedMods | lockedGroup << 8);
  strokes_.clear();
  returnKeycode_ = tabKeycode_ = 0;
  if (!keymap_) return;
  // Every combination of the level keys, fewest first: a character takes the simplest way to it.
  std::vector<uint8_t> combinations;
  for (unsigned subset = 0; subset < (1u << levelKeys_.size()); ++subset) {
    uint8_t mods = 0;
    for (size_t i = 0; i < levelKeys_.size(); ++i)
      if (subset & (1u << i)) mods |= levelKeys_[i].first;
    combinations.push_back(mods);
  }
  std::stable_sort(combinations.begin(), combinations.end(),
                   [](uint8_t a, uint8_t b) { return __builtin_popcount(a) < __builtin_popcount(b); });
  std::set<uint8_t> skip;
  for (const auto& s : spares_) skip.insert(s.keycode);
  for (const auto& k : levelKeys_) skip.insert(k.second);
  xkb_state* state = xkb_state_new(keymap_.get());
  xkb_keycode_t min = xkb_keymap_min_keycode(keymap_.get()), max = std::min(xkb_keymap_max_keycode(keymap_.get()), 255u);
  for (uint8_t mods : combinations) {
    xkb_state_update_mask(state, mods, 0, lockedMods, 0, 0, lockedGroup);
    for (xkb_keycode_t kc = min; kc <= max; ++kc) {
      if (skip.count(uint8_t(kc))) continue;
      xkb_keysym_t sym = xkb_state_key_get_one_sym(state, kc);
      if (mods == 0 && sym == XKB_KEY_Return && !returnKeycode_) returnKeycode_ = uint8_t(kc);
      if (mods == 0 && sym == XKB_KEY_Tab && !tabKeycode_) tabKeycode_ = uint8_t(kc);
      if (char32_t c = typedCharacter(sym)) strokes_.try_emplace(c, Stroke{uint8_t(kc), mods});
    }
  }
  xkb_state_unref(state);
}

bool XTestInputSink::isOwnMapChange(const xcb_xkb_map_notify_event_t& e) const {
  if (std::find(ownMapRequests_.begin(), ownMapRequests_.end(), e.sequence) == ownMapRequests_.end()) return false;
  // The same request number could carry another client's change made right after ours: it must
  // also touch nothing but one of our spare keycodes.
  auto isSpare = [&](uint8_t kc) {
    return std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == kc; });
  };
  auto within = [&](uint8_t first, uint8_t count) { return count == 0 || (count == 1 && isSpare(first)); };
  return within(e.firstKeySym, e.nKeySyms) && within(e.firstKeyAct, e.nKeyActs) &&
         within(e.firstKeyBehavior, e.nKeyBehavior) && within(e.firstKeyExplicit, e.nKeyExplicit) &&
         within(e.firstModMapKey, e.nModMapKeys) && within(e.firstVModMapKey, e.nVModMapKeys);
}

void XTestInputSink::pollEvents() {
  while (xcb_generic_event_t* e = xcb_poll_for_event(x_->get())) {
    uint8_t type = e->response_type & 0x7f;
    if (randrEvent_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent_ + XCB_RANDR_NOTIFY))
      monitorsChanged_ = true;
    if (xkbEvent_ && type == xkbEvent_) {
      // Each keyboard device's change comes on its own; the core keyboard's is the one we read.
      auto* x = reinterpret_cast<const xcb_xkb_map_notify_event_t*>(e);
      if (x->deviceID == xkbDevice_ &&
          (x->xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY || (x->xkbType == XCB_XKB_MAP_NOTIFY && !isOwnMapChange(*x))))
        keymapChanged_ = true;
    }
    free(e);
  }
}

void XTestInputSink::refreshMonitorsIfChanged(bool missed) {
  auto now = std::chrono::steady_clock::now();
  // Monitors set by hand (xrandr --setmonitor) raise no event: look again now and then, and when
  // asked for one we do not know.
  bool changed = now - monitorsRead_ > std::chrono::seconds(2) ||
                 (missed && now - monitorsRead_ > std::chrono::milliseconds(500));
  pollEvents();
  if (changed || monitorsChanged_) {
    monitors_ = x11Monitors(*x_);
    monitorsRead_ = now;
    monitorsChanged_ = false;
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
  afterCarriageReturn_ = false;
  // X clients count multiple clicks themselves from the timing.
  if (clampCoordinate(x) != pointerX_ || clampCoordinate(y) != pointerY_) moveTo(x, y);
  uint8_t b = xButton(button);
  if (down) {
    // On record before it goes down: a run killed right after still has it listed.
    recordHeld(recordedButtons_, heldButtonsProperty_, b, true);
    if (heldButtons_.insert(b).second) fake(XCB_BUTTON_PRESS, b);
  } else {
    heldButtons_.erase(b);
    fake(XCB_BUTTON_RELEASE, b);
    recordHeld(recordedButtons_, heldButtonsProperty_, b, false);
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
  afterCarriageReturn_ = false;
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

// The server repeats a held key by itself, and keeps repeating when the client vanishes while
// holding it: the client asked for one press. Its repeat is off until the key goes up.
void XTestInputSink::holdKey(uint8_t keycode) {
  if (heldKeys_.count(keycode)) return;
  if (!repeatOff_.count(keycode)) {
    auto control = xcb_get_keyboard_control_reply(x_->get(), xcb_get_keyboard_control(x_->get()), nullptr);
    bool repeats = control && (control->auto_repeats[keycode / 8] & (1u << (keycode % 8)));
    free(control);
    if (repeats) {
      repeatOff_.insert(keycode);
      recordRepeatsOff();  // before the change: a run killed right after it leaves it on record
      setRepeat(x_->get(), keycode, false);
    }
  }
  recordHeld(recordedKeys_, heldKeysProperty_, keycode, true);
  press(keycode);
}

void XTestInputSink::letGo(uint8_t keycode) {
  release(keycode);
  recordHeld(recordedKeys_, heldKeysProperty_, keycode, false);
  restoreRepeat(keycode);
}

void XTestInputSink::restoreRepeat(uint8_t keycode) {
  if (!repeatOff_.erase(keycode)) return;
  setRepeat(x_->get(), keycode, true);
  recordRepeatsOff();
}

void XTestInputSink::recordRepeatsOff() {
  if (!repeatProperty_) return;
  if (repeatOff_.empty()) {
    xcb_delete_property(x_->get(), x_->root(), repeatProperty_);
    return;
  }
  std::vector<uint8_t> keycodes(repeatOff_.begin(), repeatOff_.end());
  xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, x_->root(), repeatProperty_, XCB_ATOM_CARDINAL, 8,
                      uint32_t(keycodes.size()), keycodes.data());
}

void XTestInputSink::matchModifiers(uint32_t modifiers) {
  for (const auto& m : modifierKeys) {
    uint8_t left = m.evdev + evdevOffset, right = m.rightEvdev + evdevOffset;
    bool held = heldKeys_.count(left) || heldKeys_.count(right);
    bool wanted = modifiers & m.bit;
    if (wanted && !held) {
      holdKey(left);
    } else if (!wanted && held) {
      letGo(left);
      letGo(right);
    }
  }
}

void XTestInputSink::setModifiers(uint32_t modifiers) {
  matchModifiers(modifiers);
  flush();
}

void XTestInputSink::key(uint16_t evdevCode, bool down, uint32_t modifiers) {
  afterCarriageReturn_ = false;
  if (evdevCode + evdevOffset > 255) return;
  matchModifiers(modifiers);
  if (down) {
    uint8_t keycode = keycodeFor(evdevCode);
    auto [pressed, fresh] = pressedAs_.try_emplace(evdevCode, keycode);
    if (!fresh && pressed->second != keycode) {
      letGo(pressed->second);
      pressed->second = keycode;
    } else if (!fresh) {
      // Down again while down: the client repeats the key. X ignores a press of a key that is
      // down, so it goes up and down again, as the server's own repeat would send it.
      release(keycode);
    }
    holdKey(keycode);
  } else {
    auto pressed = pressedAs_.find(evdevCode);
    uint8_t keycode = uint8_t(evdevCode + evdevOffset);
    if (pressed != pressedAs_.end()) {
      keycode = pressed->second;
      pressedAs_.erase(pressed);
    }
    letGo(keycode);
  }
  flush();
}

uint32_t XTestInputSink::keypadKeysym(uint16_t evdevCode) {
  for (const auto& k : keypadKeys)
    if (k.evdev == evdevCode) return k.keysym;
  return 0;
}

uint8_t XTestInputSink::keycodeFor(uint16_t evdevCode) {
  uint8_t keycode = uint8_t(evdevCode + evdevOffset);
  uint32_t cap = keypadKeysym(evdevCode);
  if (!cap) return keycode;
  pollEvents();
  if (keymapChanged_) loadKeymap();
  if (keysymNow(keycode) == cap) return keycode;
  // The key would type something else now (Num Lock off, Shift held, a layout without it): a
  // spare key with the cap's symbol on every level types it.
  Spare* spare = spareFor(cap);
  if (!spare) return keycode;
  spare->lastUse = ++uses_;
  spare->unconfirmed = true;
  return spare->keycode;
}

// What a client reads for a press of the key now: the server's modifier and group state (ours
// included, as the server has handled what we sent before) through the keymap.
uint32_t XTestInputSink::keysymNow(uint8_t keycode) {
  if (!keymap_) return 0;
  auto s = xcb_xkb_get_state_reply(x_->get(), xcb_xkb_get_state(x_->get(), uint16_t(xkbDevice_)), nullptr);
  if (!s) return 0;
  xkb_state* state = xkb_state_new(keymap_.get());
  xkb_state_update_mask(state, s->baseMods, s->latchedMods, s->lockedMods, xkb_layout_index_t(s->baseGroup),
                        xkb_layout_index_t(s->latchedGroup), s->lockedGroup);
  free(s);
  uint32_t sym = xkb_state_key_get_one_sym(state, keycode);
  xkb_state_unref(state);
  return sym;
}

uint32_t XTestInputSink::keysymFor(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  if (c < 0x100 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return 0x01000000 | c;
}

void XTestInputSink::setLevelModifiers(uint8_t mods) {
  for (const auto& [mask, keycode] : levelKeys_) {
    bool wanted = mods & mask, held = levelModsHeld_ & mask;
    if (wanted && !held) press(keycode);
    if (!wanted && held) release(keycode);
  }
  levelModsHeld_ = mods;
}

void XTestInputSink::letSparesRest(const std::vector<Spare*>& spares) {
  if (std::any_of(spares.begin(), spares.end(), [](Spare* s) { return s->unconfirmed; })) {
    // A reply means the server has handled every press sent before it and queued its events.
    free(xcb_get_input_focus_reply(x_->get(), xcb_get_input_focus(x_->get()), nullptr));
    auto rested = std::chrono::steady_clock::now() + spareRest;
    for (auto& s : spares_) {
      if (!s.unconfirmed) continue;
      s.unconfirmed = false;
      s.restedAt = rested;
    }
  }
  auto until = std::chrono::steady_clock::time_point{};
  for (Spare* s : spares) until = std::max(until, s->restedAt);
  if (until <= std::chrono::steady_clock::now()) return;
  flush();  // what was typed before goes out while we wait
  std::this_thread::sleep_until(until);
}

void XTestInputSink::bindSpare(Spare& spare, const std::vector<uint32_t>& syms) {
  auto cookie = xcb_change_keyboard_mapping(x_->get(), 1, spare.keycode, uint8_t(syms.size()), syms.data());
  ownMapRequests_.push_back(uint16_t(cookie.sequence));
  if (ownMapRequests_.size() > ownRequestsKept) ownMapRequests_.pop_front();
}

void XTestInputSink::noteBound(const Spare& spare) {
  if (!boundProperty_ || std::any_of(spare.original.begin(), spare.original.end(), [](uint32_t k) { return k != 0; }))
    return;
  xcb_change_property(x_->get(), XCB_PROP_MODE_APPEND, x_->root(), boundProperty_, XCB_ATOM_CARDINAL, 8, 1,
                      &spare.keycode);
}

XTestInputSink::Spare* XTestInputSink::spareFor(uint32_t keysym) {
  auto spare = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keysym == keysym; });
  if (spare != spares_.end()) return &*spare;
  // The least recently used one not held down, once clients are done with its last binding.
  spare = spares_.end();
  for (auto it = spares_.begin(); it != spares_.end(); ++it)
    if (!heldKeys_.count(it->keycode) && (spare == spares_.end() || it->lastUse < spare->lastUse)) spare = it;
  if (spare == spares_.end()) return nullptr;
  if (spare->keysym) letSparesRest({&*spare});
  else noteBound(*spare);
  bindSpare(*spare, std::vector<uint32_t>(keysymsPerKeycode_, keysym));
  spare->keysym = keysym;
  return &*spare;
}

void XTestInputSink::typeText(std::u32string_view codePoints) {
  pollEvents();
  if (keymapChanged_) loadKeymap();
  // A held modifier would change what the keys type, and a held command key would make a shortcut.
  matchModifiers(0);
  uint8_t lockedMods = 0, lockedGroup = 0;
  if (xkbEvent_) {
    if (auto s = xcb_xkb_get_state_reply(x_->get(), xcb_xkb_get_state(x_->get(), uint16_t(xkbDevice_)), nullptr)) {
      lockedMods = s->lockedMods;
      lockedGroup = s->lockedGroup;
      free(s);
    }
  }
  if (strokesFor_ != uint16_t(lockedMods | lockedGroup << 8)) buildStrokes(lockedMods, lockedGroup);

  for (char32_t c : codePoints) {
    uint8_t keycode = 0;
    uint8_t mods = 0;
    // A line break written "\r\n" is one line break, also when a run ends between the two.
    bool lineFeedOfPair = c == U'\n' && afterCarriageReturn_;
    afterCarriageReturn_ = c == U'\r';
    if (lineFeedOfPair) continue;
    if (c == U'\n' || c == U'\r') {
      keycode = returnKeycode_ ? returnKeycode_ : evdevReturn + evdevOffset;
    } else if (c == U'\t') {
      keycode = tabKeycode_ ? tabKeycode_ : evdevTab + evdevOffset;
    } else if (auto it = strokes_.find(c); it != strokes_.end()) {
      keycode = it->second.keycode;
      mods = it->second.mods;
    } else if (uint32_t keysym = keysymFor(c)) {
      // Its own symbol on every level: what it types does not depend on the modifiers. No level
      // key stays held while a spare may have to rest.
      setLevelModifiers(0);
      Spare* spare = spareFor(keysym);
      if (!spare) continue;
      spare->lastUse = ++uses_;
      spare->unconfirmed = true;
      keycode = spare->keycode;
    } else {
      continue;
    }
    setLevelModifiers(mods);
    tap(keycode);
  }
  setLevelModifiers(0);
  flush();
}

void XTestInputSink::restoreSpares() {
  std::vector<Spare*> bound;
  for (auto& s : spares_)
    if (s.keysym) bound.push_back(&s);
  if (bound.empty()) return;
  letSparesRest(bound);
  for (Spare* s : bound) {
    bindSpare(*s, s->original);
    s->keysym = 0;
  }
  if (boundProperty_) xcb_delete_property(x_->get(), x_->root(), boundProperty_);
}

void XTestInputSink::releaseHeld() {
  afterCarriageReturn_ = false;
  for (auto it = heldKeys_.rbegin(); it != heldKeys_.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
  heldKeys_.clear();
  pressedAs_.clear();
  for (uint8_t keycode : repeatOff_) setRepeat(x_->get(), keycode, true);
  repeatOff_.clear();
  recordRepeatsOff();
  levelModsHeld_ = 0;
  for (uint8_t b : heldButtons_) fake(XCB_BUTTON_RELEASE, b);
  heldButtons_.clear();
  if (heldKeysProperty_ && !recordedKeys_.empty()) xcb_delete_property(x_->get(), x_->root(), heldKeysProperty_);
  if (heldButtonsProperty_ && !recordedButtons_.empty())
    xcb_delete_property(x_->get(), x_->root(), heldButtonsProperty_);
  recordedKeys_.clear();
  recordedButtons_.clear();
  wheelX_ = wheelY_ = 0;
  flush();
  restoreSpares();
  // The server drops what it has not read yet when a client goes away: wait until it has handled
  // the releases and the restored keymap.
  free(xcb_get_input_focus_reply(x_->get(), xcb_get_input_focus(x_->get()), nullptr));
}

}  // namespace LH
