#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <string_view>
#include <utility>

#include "base/Clock.h"
#include "platform/InputSink.h"

namespace LH {

struct Point {
  double x = 0, y = 0;
};

// Turns the client's input messages into synthetic input on the streamed display. Called only on
// the session server's queue.
//
// The client's command key is its shortcut modifier, as Control is on a Linux desktop: a key,
// click or scroll made with the command flag is made with Control held (the client's own Control
// stays Control). The command key pressed and released alone reaches the desktop as Super (the
// overview key): it goes down only when it comes up with nothing made in between.
class InputInjector {
 public:
  // Core Graphics flag masks, the flags a key event carries.
  static constexpr uint64_t shiftMask = 0x20000, controlMask = 0x40000, alternateMask = 0x80000,
                            commandMask = 0x100000;
  static constexpr double clickInterval = 0.4;  // seconds
  static constexpr double clickDistance = 8;    // points
  static constexpr size_t unicodeChunk = 16;    // UTF-16 units per typed run
  static constexpr uint16_t leftCommand = 0x37, rightCommand = 0x36;

  // Without a sink nothing is posted, but the state is kept all the same.
  explicit InputInjector(std::shared_ptr<InputSink> sink, Clock& clock = Clock::system());

  // Nothing for a coordinate that is not finite.
  std::optional<Point> mapPoint(float x, float y);
  void move(float x, float y);
  void button(uint8_t button, bool down);
  // A pointerButton message: the coordinates (when finite) become `position`, then the button.
  void buttonAt(uint8_t button, bool down, float x, float y);
  void scroll(float dx, float dy);
  void key(uint16_t code, bool down, uint32_t modifiers);
  void typeUnicode(std::string_view text);
  void typeText(std::string_view text);
  // Also releases the keys and modifiers the sink still holds.
  void releaseAll();

  static std::optional<std::pair<uint16_t, bool>> keyCode(std::u32string_view character);
  // The flags a key event carries for the wire's modifier bits; unknown bits are dropped.
  static uint64_t flags(uint32_t modifiers);
  // The keyboard position (evdev code) of a Mac virtual key code; nothing for an unknown code.
  static std::optional<uint16_t> evdevCode(uint16_t virtualKey);
  // Shift, Control, Option, Command (left or right), Caps Lock and Fn.
  static bool isModifierKey(uint16_t virtualKey);

  // Runs of at most 16 UTF-16 units, cut between code points.
  static std::vector<std::u32string> unicodeRuns(std::u32string_view text);

  uint32_t displayID = 0;
  Point position;
  const std::set<uint8_t>& buttonsDown() const { return buttonsDown_; }
  int64_t clickCount() const { return clickCount_; }

 private:
  void postKey(uint16_t virtualKey, bool down, uint32_t sinkModifiers);
  void commandKey(uint16_t virtualKey, bool down, uint32_t sinkModifiers);
  void commandUsed();
  void clearModifiers();
  void postRuns(std::u32string_view text);
  void postButton(uint8_t button, bool down);

  std::shared_ptr<InputSink> sink_;
  Clock& clock_;
  std::set<uint8_t> buttonsDown_;
  double lastClickTime_ = 0;
  Point lastClickPoint_;
  int64_t clickCount_ = 0;
  uint32_t modifiersHeld_ = 0;  // what the sink holds from our last key event (InputSink bits)
  bool commandHeld_ = false;     // the client's command is down, as its last key event says
  bool commandAsControl_ = false;  // Control stands for it: something was made with it
  std::optional<uint16_t> commandAlone_;  // the command key went down and nothing was made since
};

}  // namespace LH
