#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/InputSink.h"
#include "platform/linux/x11/X11Connection.h"

struct xkb_context;
struct xkb_keymap;
struct xcb_xkb_map_notify_event_t;

namespace LH {

// Synthetic input through XTest. Keys go by evdev code (X keycode = evdev + 8, the server's evdev
// rules); pixel scroll becomes wheel buttons 4 to 7. Text is typed with the keys of the current
// keymap (with Shift or the third-level key where the keymap needs them); a character the keymap
// lacks is bound to a spare keycode. A key held for the client does not auto-repeat: the server's
// repeat is switched off for that keycode while it is held and given back when it goes up (a
// root-window list of those keycodes lets a later run give back what a killed one left off; two
// more list the keys and buttons the client holds, which a later run lets go of where a killed
// one left them down).
// Keypad keys type the symbol on their cap whatever the Num Lock state.
class XTestInputSink : public InputSink {
 public:
  static constexpr int pixelsPerWheelStep = 40;
  static constexpr int maxWheelStepsPerEvent = 50;
  // X clients look a key press up in the keymap as it is when they handle the press, not as it was
  // when it was made: a spare keycode is bound anew only after the server has delivered its last
  // press and clients have had this long to handle it. (On a heavily loaded machine xev and an
  // xkbcommon client misread characters at 50 ms and now and then at 100 ms, never at 250.) A
  // typeText call may wait about this long for a spare.
  static constexpr std::chrono::milliseconds spareRest{250};

  // Nothing without a display or without XTest.
  static std::unique_ptr<XTestInputSink> open(const char* display = nullptr);
  ~XTestInputSink() override;

  uint32_t mainDisplay() override;
  std::optional<DisplayRect> displayBounds(uint32_t display) override;
  void move(double x, double y, Motion motion) override;
  void button(uint8_t button, bool down, double x, double y, int64_t clickState) override;
  void wheel(int32_t dx, int32_t dy) override;
  void key(uint16_t evdevCode, bool down, uint32_t modifiers) override;
  void setModifiers(uint32_t modifiers) override;
  void typeText(std::u32string_view codePoints) override;
  void releaseHeld() override;

  // The keysym a spare keycode is bound to for a code point (Latin-1 directly, the rest as Unicode
  // keysyms); 0 for none.
  static uint32_t keysymFor(char32_t codePoint);
  // The keypad symbol a key's cap stands for (KP_1 for the keypad's 1 ...); 0 for other keys.
  static uint32_t keypadKeysym(uint16_t evdevCode);
  size_t spareKeycodes() const { return spares_.size(); }

 private:
  // A key of the keymap and the modifiers (X modifier mask) that choose the character's level.
  struct Stroke {
    uint8_t keycode = 0;
    uint8_t mods = 0;
  };
  struct Spare {
    uint8_t keycode = 0;
    uint32_t keysym = 0;   // bound now; 0 while it holds its own symbols
    uint64_t lastUse = 0;  // for least-recently-used reuse
    bool unconfirmed = false;  // pressed since the last round trip to the server
    std::chrono::steady_clock::time_point restedAt{};  // when it may be bound anew
    std::vector<uint32_t> original;  // its symbols as found
  };
  struct XkbDeleter {
    void operator()(xkb_context* c) const;
    void operator()(xkb_keymap* k) const;
  };

  explicit XTestInputSink(std::unique_ptr<X11Connection> x);
  void pollEvents();
  void refreshMonitorsIfChanged(bool missed = false);
  void setUpKeymap();
  std::vector<uint8_t> takeKeycodeList(const char* name, uint32_t& atom);
  std::vector<uint8_t> takeByteList(const char* name, uint32_t& atom);
  void releaseLeftHeld();
  void recordHeld(std::set<uint8_t>& recorded, uint32_t atom, uint8_t value, bool held);
  void clearLeftBindings();
  void restoreLeftRepeats();
  void holdKey(uint8_t keycode);
  void letGo(uint8_t keycode);
  void restoreRepeat(uint8_t keycode);
  void recordRepeatsOff();
  uint8_t keycodeFor(uint16_t evdevCode);
  uint32_t keysymNow(uint8_t keycode);
  void noteBound(const Spare& spare);
  void loadKeymap();
  void findSpares();
  void buildStrokes(uint8_t lockedMods, uint8_t lockedGroup);
  bool isOwnMapChange(const xcb_xkb_map_notify_event_t& event) const;
  Spare* spareFor(uint32_t keysym);
  void letSparesRest(const std::vector<Spare*>& spares);
  void bindSpare(Spare& spare, const std::vector<uint32_t>& syms);
  void matchModifiers(uint32_t modifiers);
  void setLevelModifiers(uint8_t mods);
  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
  void moveTo(double x, double y);
  void press(uint8_t keycode);
  void release(uint8_t keycode);
  void tap(uint8_t keycode);
  void wheelSteps(int32_t& accumulated, int32_t delta, uint8_t positive, uint8_t negative);
  void restoreSpares();
  void flush();

  std::unique_ptr<X11Connection> x_;
  uint8_t randrEvent_ = 0;  // first RandR event code, 0 without RandR
  bool monitorsChanged_ = false;
  std::vector<X11Monitor> monitors_;
  std::chrono::steady_clock::time_point monitorsRead_;
  int16_t pointerX_ = -1, pointerY_ = -1;  // last position sent
  std::set<uint8_t> heldKeys_;
  std::set<uint8_t> repeatOff_;  // keycodes whose auto-repeat we switched off
  uint32_t repeatProperty_ = 0;  // atom of the root-window list of them
  std::unordered_map<uint16_t, uint8_t> pressedAs_;  // evdev code -> keycode pressed for it
  std::set<uint8_t> heldButtons_;  // X button numbers
  // What the client holds, as listed in the root-window properties for a later run.
  std::set<uint8_t> recordedKeys_, recordedButtons_;
  uint32_t heldKeysProperty_ = 0, heldButtonsProperty_ = 0;
  int32_t wheelX_ = 0, wheelY_ = 0;

  // The keymap as the server holds it, read through xkbcommon.
  uint8_t xkbEvent_ = 0;  // first XKB event code, 0 without XKB
  int32_t xkbDevice_ = -1;
  std::unique_ptr<xkb_context, XkbDeleter> xkbContext_;
  std::unique_ptr<xkb_keymap, XkbDeleter> keymap_;
  bool keymapChanged_ = false;    // by another client: read it again before typing
  std::deque<uint16_t> ownMapRequests_;  // sequence numbers of our own keymap changes in flight
  uint8_t keysymsPerKeycode_ = 2;
  // Keys that pick a level (Shift, the third- and fifth-level keys) by the modifier each sets.
  std::vector<std::pair<uint8_t, uint8_t>> levelKeys_;  // modifier mask, keycode
  uint8_t levelModsHeld_ = 0;
  // What types each character under the current lock state (Caps Lock, the layout group).
  std::unordered_map<char32_t, Stroke> strokes_;
  uint16_t strokesFor_ = 0xffff;  // locked modifiers and group the table was built for
  uint8_t returnKeycode_ = 0, tabKeycode_ = 0;
  // The last code point typed was "\r" and no other input came since.
  bool afterCarriageReturn_ = false;

  std::vector<Spare> spares_;
  uint64_t uses_ = 0;
  uint32_t boundProperty_ = 0;  // atom of the root-window list of keycodes we bound
};

}  // namespace LH
