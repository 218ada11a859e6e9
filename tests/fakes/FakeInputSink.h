#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/InputSink.h"

namespace LHTest {

// Records every call the injector makes, in order, and keeps the modifiers held as the interface
// says: a key call or setModifiers sets them; typing and releaseHeld let them go.
class FakeInputSink : public LH::InputSink {
 public:
  struct Call {
    enum Kind { Move, Button, Wheel, Key, Text, Release, Modifiers } kind;
    double x = 0, y = 0;
    Motion motion = Motion::moved;
    uint8_t button = 0;
    bool down = false;
    int64_t clickState = 0;
    int32_t dx = 0, dy = 0;
    uint16_t code = 0;
    uint32_t modifiers = 0;  // for Text: the modifiers held while it was typed
    std::u32string text;
  };

  uint32_t main = 1;
  std::map<uint32_t, LH::DisplayRect> displays{{1, {0, 0, 1920, 1080}}};
  std::vector<Call> calls;
  uint32_t held = 0;

  uint32_t mainDisplay() override { return main; }
  std::optional<LH::DisplayRect> displayBounds(uint32_t display) override {
    auto it = displays.find(display);
    if (it == displays.end()) return std::nullopt;
    return it->second;
  }
  void move(double x, double y, Motion motion) override {
    calls.push_back({.kind = Call::Move, .x = x, .y = y, .motion = motion});
  }
  void button(uint8_t b, bool down, double x, double y, int64_t clickState) override {
    calls.push_back({.kind = Call::Button, .x = x, .y = y, .button = b, .down = down, .clickState = clickState});
  }
  void wheel(int32_t dx, int32_t dy) override { calls.push_back({.kind = Call::Wheel, .dx = dx, .dy = dy}); }
  void key(uint16_t code, bool down, uint32_t modifiers) override {
    held = modifiers;
    calls.push_back({.kind = Call::Key, .down = down, .code = code, .modifiers = modifiers});
  }
  void setModifiers(uint32_t modifiers) override {
    held = modifiers;
    calls.push_back({.kind = Call::Modifiers, .modifiers = modifiers});
  }
  void typeText(std::u32string_view codePoints) override {
    calls.push_back({.kind = Call::Text, .modifiers = held, .text = std::u32string(codePoints)});
    held = 0;  // typing lets go of them, as the interface says
  }
  void releaseHeld() override {
    held = 0;
    calls.push_back({.kind = Call::Release});
  }

  std::vector<Call> take() { return std::exchange(calls, {}); }
};

}  // namespace LHTest
