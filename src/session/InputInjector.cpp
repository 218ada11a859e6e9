#include "session/InputInjector.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/Unicode.h"

namespace LH {
namespace {

// Mac virtual key code -> evdev code of the key at the same place (0: no such key).
constexpr std::array<uint16_t, 128> evdevTable = [] {
  std::array<uint16_t, 128> t{};
  const std::pair<uint16_t, uint16_t> pairs[] = {
      {0x00, 30},  {0x01, 31},  {0x02, 32},  {0x03, 33},  {0x04, 35},  {0x05, 34},  {0x06, 44},  {0x07, 45},
      {0x08, 46},  {0x09, 47},  {0x0A, 86},  {0x0B, 48},  {0x0C, 16},  {0x0D, 17},  {0x0E, 18},  {0x0F, 19},
      {0x10, 21},  {0x11, 20},  {0x12, 2},   {0x13, 3},   {0x14, 4},   {0x15, 5},   {0x16, 7},   {0x17, 6},
      {0x18, 13},  {0x19, 10},  {0x1A, 8},   {0x1B, 12},  {0x1C, 9},   {0x1D, 11},  {0x1E, 27},  {0x1F, 24},
      {0x20, 22},  {0x21, 26},  {0x22, 23},  {0x23, 25},  {0x24, 28},  {0x25, 38},  {0x26, 36},  {0x27, 40},
      {0x28, 37},  {0x29, 39},  {0x2A, 43},  {0x2B, 51},  {0x2C, 53},  {0x2D, 49},  {0x2E, 50},  {0x2F, 52},
      {0x30, 15},  {0x31, 57},  {0x32, 41},  {0x33, 14},  {0x34, 96},  {0x35, 1},   {0x36, 126}, {0x37, 125},
      {0x38, 42},  {0x39, 58},  {0x3A, 56},  {0x3B, 29},  {0x3C, 54},  {0x3D, 100}, {0x3E, 97},  {0x40, 187},
      {0x41, 83},  {0x43, 55},  {0x45, 78},  {0x47, 69},  {0x48, 115}, {0x49, 114}, {0x4A, 113}, {0x4B, 98},
      {0x4C, 96},  {0x4E, 74},  {0x4F, 188}, {0x50, 189}, {0x51, 117}, {0x52, 82},  {0x53, 79},  {0x54, 80},
      {0x55, 81},  {0x56, 75},  {0x57, 76},  {0x58, 77},  {0x59, 71},  {0x5A, 190}, {0x5B, 72},  {0x5C, 73},
      {0x5D, 124}, {0x5E, 89},  {0x5F, 95},  {0x60, 63},  {0x61, 64},  {0x62, 65},  {0x63, 61},  {0x64, 66},
      {0x65, 67},  {0x66, 94},  {0x67, 87},  {0x68, 92},  {0x69, 183}, {0x6A, 186}, {0x6B, 184}, {0x6D, 68},
      {0x6E, 127}, {0x6F, 88},  {0x71, 185}, {0x72, 110}, {0x73, 102}, {0x74, 104}, {0x75, 111}, {0x76, 62},
      {0x77, 107}, {0x78, 60},  {0x79, 109}, {0x7A, 59},  {0x7B, 105}, {0x7C, 106}, {0x7D, 108}, {0x7E, 103},
  };
  for (auto [mac, evdev] : pairs) t[mac] = evdev;
  return t;
}();

// ANSI key codes of the characters typed key by key while locked.
constexpr uint16_t letterCodes[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                      45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
constexpr uint16_t digitCodes[10] = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

size_t utf16Length(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// Halves away from zero; nothing when the result does not fit a signed 32-bit value.
std::optional<int32_t> roundedDelta(float delta) {
  if (!std::isfinite(delta)) return std::nullopt;
  double r = std::round(double(delta));
  if (r < double(std::numeric_limits<int32_t>::min()) || r > double(std::numeric_limits<int32_t>::max()))
    return std::nullopt;
  return int32_t(r);
}

// Shift, Control and Option; the command flag is the injector's to map.
uint32_t sinkModifiers(uint64_t flags) {
  uint32_t m = 0;
  if (flags & InputInjector::shiftMask) m |= InputSink::shift;
  if (flags & InputInjector::controlMask) m |= InputSink::control;
  if (flags & InputInjector::alternateMask) m |= InputSink::alt;
  return m;
}

}  // namespace

InputInjector::InputInjector(std::shared_ptr<InputSink> sink, Clock& clock) : sink_(std::move(sink)), clock_(clock) {
  if (sink_) displayID = sink_->mainDisplay();
}

std::optional<Point> InputInjector::mapPoint(float x, float y) {
  if (!std::isfinite(x) || !std::isfinite(y) || !sink_) return std::nullopt;
  auto rect = sink_->displayBounds(displayID);
  // A display that went away: the main display, as the server would aim at it next.
  if (!rect) rect = sink_->displayBounds(sink_->mainDisplay());
  if (!rect) return std::nullopt;
  double cx = std::clamp(double(x), 0.0, 1.0), cy = std::clamp(double(y), 0.0, 1.0);
  return Point{rect->x + (rect->width - 1) * cx, rect->y + (rect->height - 1) * cy};
}

void InputInjector::move(float x, float y) {
  auto p = mapPoint(x, y);
  if (!p) return;
  position = *p;
  auto motion = buttonsDown_.count(0)   ? InputSink::Motion::leftDragged
                : buttonsDown_.count(1) ? InputSink::Motion::rightDragged
                                        : InputSink::Motion::moved;
  sink_->move(position.x, position.y, motion);
}

void InputInjector::buttonAt(uint8_t button, bool down, float x, float y) {
  // Coordinates that are not finite leave the position alone; the button still counts, so a
  // release is never lost.
  if (auto p = mapPoint(x, y)) position = *p;
  this->button(button, down);
}

void InputInjector::button(uint8_t button, bool down) {
  if (button > 2) return;
  if (down) commandUsed();
  if (!down) {
    buttonsDown_.erase(button);
  } else {
    double now = clock_.uptime();
    double distance = std::hypot(position.x - lastClickPoint_.x, position.y - lastClickPoint_.y);
    if (now - lastClickTime_ < clickInterval && distance < clickDistance) {
      clickCount_ = std::min<int64_t>(clickCount_ + 1, 3);
    } else {
      clickCount_ = 1;
    }
    lastClickTime_ = now;
    lastClickPoint_ = position;
    buttonsDown_.insert(button);
  }
  postButton(button, down);
}

void InputInjector::postButton(uint8_t button, bool down) {
  if (sink_) sink_->button(button, down, position.x, position.y, clickCount_ < 2 ? 1 : clickCount_);
}

void InputInjector::scroll(float dx, float dy) {
  auto x = roundedDelta(dx), y = roundedDelta(dy);
  // A delta no wheel event can carry drops the whole event rather than scrolling one axis only.
  if (!x || !y || !sink_) return;
  commandUsed();
  sink_->wheel(*x, *y);
}

uint64_t InputInjector::flags(uint32_t modifiers) {
  uint64_t f = 0;
  if (modifiers & 1) f |= shiftMask;
  if (modifiers & 2) f |= controlMask;
  if (modifiers & 4) f |= alternateMask;
  if (modifiers & 8) f |= commandMask;
  return f;
}

std::optional<uint16_t> InputInjector::evdevCode(uint16_t virtualKey) {
  if (virtualKey >= evdevTable.size() || evdevTable[virtualKey] == 0) return std::nullopt;
  return evdevTable[virtualKey];
}

bool InputInjector::isModifierKey(uint16_t virtualKey) { return virtualKey >= 0x36 && virtualKey <= 0x3F; }

void InputInjector::key(uint16_t code, bool down, uint32_t modifiers) {
  if (!evdevCode(code)) return;  // no key at that place: nothing to post
  uint64_t keyFlags = flags(modifiers);
  uint32_t held = sinkModifiers(keyFlags);
  if (code == leftCommand || code == rightCommand) {
    commandKey(code, down, held);
    return;
  }
  commandHeld_ = keyFlags & commandMask;
  if (!commandHeld_) commandAsControl_ = false;
  // Another modifier key joining the command key (command-shift-...) makes nothing yet.
  if (down && !isModifierKey(code)) {
    commandAlone_.reset();
    if (commandHeld_) commandAsControl_ = true;
  }
  if (commandAsControl_) held |= InputSink::control;
  postKey(code, down, held);
}

void InputInjector::commandKey(uint16_t code, bool down, uint32_t held) {
  bool alone = !down && commandAlone_ == code;
  commandHeld_ = down;
  commandAlone_.reset();
  if (down) {
    commandAlone_ = code;
    if (commandAsControl_) held |= InputSink::control;
    if (sink_ && held != modifiersHeld_) sink_->setModifiers(held);
    modifiersHeld_ = held;
    return;
  }
  commandAsControl_ = false;
  if (alone) {
    // Super down and up: the desktop's own use of the key (its overview).
    postKey(code, true, held);
    postKey(code, false, held);
    return;
  }
  if (sink_ && held != modifiersHeld_) sink_->setModifiers(held);
  modifiersHeld_ = held;
}

// Something was made while the command key is down: it was a shortcut, held as Control.
void InputInjector::commandUsed() {
  commandAlone_.reset();
  if (!commandHeld_) return;
  commandAsControl_ = true;
  if (!(modifiersHeld_ & InputSink::control)) {
    modifiersHeld_ |= InputSink::control;
    if (sink_) sink_->setModifiers(modifiersHeld_);
  }
}

void InputInjector::postKey(uint16_t virtualKey, bool down, uint32_t held) {
  auto evdev = evdevCode(virtualKey);
  if (!evdev || !sink_) return;  // no key at that place: nothing to post
  modifiersHeld_ = held;
  sink_->key(*evdev, down, modifiersHeld_);
}

// Text carries no modifier flags: what a key event left held (the command key of a shortcut) must
// not turn typed characters into shortcuts. They stay released; the next key event sets its own.
void InputInjector::clearModifiers() {
  if (modifiersHeld_ && sink_) sink_->setModifiers(0);
  modifiersHeld_ = 0;
}

std::vector<std::u32string> InputInjector::unicodeRuns(std::u32string_view text) {
  std::vector<std::u32string> runs;
  std::u32string run;
  size_t units = 0;
  for (char32_t c : text) {
    size_t n = utf16Length(c);
    if (units + n > unicodeChunk) {
      runs.push_back(std::move(run));
      run.clear();
      units = 0;
    }
    run.push_back(c);
    units += n;
  }
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}

void InputInjector::postRuns(std::u32string_view text) {
  if (!sink_) return;
  commandAlone_.reset();
  clearModifiers();
  for (const auto& run : unicodeRuns(text)) sink_->typeText(run);
}

void InputInjector::typeUnicode(std::string_view text) { postRuns(Unicode::decode(text)); }

void InputInjector::typeText(std::string_view text) {
  if (text.empty()) return;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return;
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::u32string character;
    for (int32_t i = start; i < end;) {
      UChar32 c = u.char32At(i);
      character.push_back(char32_t(c));
      i += U16_LENGTH(c);
    }
    if (auto code = keyCode(character)) {
      commandAlone_.reset();
      uint32_t held = code->second ? InputSink::shift : 0;
      postKey(code->first, true, held);
      postKey(code->first, false, held);
    } else {
      postRuns(character);
    }
  }
  clearModifiers();  // a capital at the end leaves no shift behind
}

std::optional<std::pair<uint16_t, bool>> InputInjector::keyCode(std::u32string_view character) {
  if (character.size() != 1) return std::nullopt;
  char32_t c = character[0];
  if (c >= U'a' && c <= U'z') return std::pair<uint16_t, bool>{letterCodes[c - U'a'], false};
  if (c >= U'A' && c <= U'Z') return std::pair<uint16_t, bool>{letterCodes[c - U'A'], true};
  if (c >= U'0' && c <= U'9') return std::pair<uint16_t, bool>{digitCodes[c - U'0'], false};
  if (c == U' ') return std::pair<uint16_t, bool>{49, false};
  return std::nullopt;
}

void InputInjector::releaseAll() {
  for (uint8_t b : buttonsDown_) postButton(b, false);
  buttonsDown_.clear();
  modifiersHeld_ = 0;
  commandHeld_ = commandAsControl_ = false;
  commandAlone_.reset();
  if (sink_) sink_->releaseHeld();
}

}  // namespace LH
