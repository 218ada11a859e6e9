#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/InputSink.h"
#include "platform/linux/x11/X11Connection.h"

namespace LH {

// Synthetic input through XTest. Keys go by evdev code (X keycode = evdev + 8, the server's evdev
// rules); text binds spare keycodes to the code points' keysyms; pixel scroll becomes wheel
// buttons 4 to 7.
class XTestInputSink : public InputSink {
 public:
  static constexpr int pixelsPerWheelStep = 40;
  static constexpr int maxWheelStepsPerEvent = 50;

  // Nothing without a display or without XTest.
  static std::unique_ptr<XTestInputSink> open(const char* display = nullptr);
  ~XTestInputSink() override;

  uint32_t mainDisplay() override;
  std::optional<DisplayRect> displayBounds(uint32_t display) override;
  void move(double x, double y, Motion motion) override;
  void button(uint8_t button, bool down, double x, double y, int64_t clickState) override;
  void wheel(int32_t dx, int32_t dy) override;
  void key(uint16_t evdevCode, bool down, uint32_t modifiers) override;
  void typeText(std::u32string_view codePoints) override;
  void releaseHeld() override;

  // The keysym that types a code point (Latin-1 directly, the rest as Unicode keysyms); 0 for none.
  static uint32_t keysymFor(char32_t codePoint);
  size_t spareKeycodes() const { return spares_.size(); }

 private:
  struct Spare {
    uint8_t keycode;
    uint32_t keysym = 0;  // bound now; 0 while it holds its original symbols
    uint64_t lastUse = 0;
  };

  explicit XTestInputSink(std::unique_ptr<X11Connection> x);
  void findSpareKeycodes();
  void refreshMonitorsIfChanged(bool missed = false);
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
  std::vector<X11Monitor> monitors_;
  std::chrono::steady_clock::time_point monitorsRead_;
  int16_t pointerX_ = -1, pointerY_ = -1;  // last position sent
  std::set<uint8_t> heldKeys_;
  std::set<uint8_t> heldButtons_;  // X button numbers
  int32_t wheelX_ = 0, wheelY_ = 0;
  uint8_t keysymsPerKeycode_ = 2;
  std::vector<Spare> spares_;
  std::vector<uint32_t> spareOriginal_;  // keysymsPerKeycode_ per spare, as found
  uint64_t uses_ = 0;
};

}  // namespace LH
