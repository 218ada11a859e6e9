#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace LH {

// A rectangle in the global desktop, y growing downwards.
struct DisplayRect {
  double x = 0, y = 0, width = 0, height = 0;
};

// Where synthetic input goes. Key codes are evdev codes (the keyboard position, whatever the layout).
// Every call is made from one thread at a time and takes effect before it returns (flushed).
class InputSink {
 public:
  // Modifier keys held for a key event.
  static constexpr uint32_t shift = 1, control = 2, alt = 4, meta = 8;
  enum class Motion { moved, leftDragged, rightDragged };

  virtual ~InputSink() = default;

  // The display that input goes to when no other is named; 0 when there is none.
  virtual uint32_t mainDisplay() = 0;
  // A display's rectangle, or nothing when the display is unknown.
  virtual std::optional<DisplayRect> displayBounds(uint32_t display) = 0;

  virtual void move(double x, double y, Motion motion) = 0;
  // button: 0 left, 1 right, 2 middle. clickState: 1 to 3, for systems that take it from the sender.
  virtual void button(uint8_t button, bool down, double x, double y, int64_t clickState) = 0;
  // Pixel deltas; positive dy scrolls up, positive dx scrolls left.
  virtual void wheel(int32_t dx, int32_t dy) = 0;
  // The held modifier keys become exactly `modifiers`, then the key goes down or up.
  virtual void key(uint16_t evdevCode, bool down, uint32_t modifiers) = 0;
  // The held modifier keys become exactly `modifiers`.
  virtual void setModifiers(uint32_t modifiers) = 0;
  // Types these code points in order, whatever the layout, with no modifier held: modifier keys
  // still held are released first and stay released.
  virtual void typeText(std::u32string_view codePoints) = 0;
  // Releases every key, modifier and button this sink still holds.
  virtual void releaseHeld() = 0;

  // The system's sink (XTest on X11); nothing when there is no display to inject into.
  static std::shared_ptr<InputSink> system();
};

}  // namespace LH
