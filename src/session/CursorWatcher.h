#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/Bytes.h"
#include "base/MainThread.h"
#include "platform/CursorSource.h"

namespace LH {

// Looks at the pointer's picture ten times a second and hands every new one, drawn at twice its
// size as PNG, to onChange as a cursorShape payload. Everything runs on the main thread (an instance
// is also destroyed there).
class CursorWatcher {
 public:
  static constexpr double checkInterval = 0.1;  // seconds

  explicit CursorWatcher(std::shared_ptr<CursorSource> source, MainThread& main = MainThread::shared());
  ~CursorWatcher();

  // The program's instance over the system's cursor, made on first use.
  static CursorWatcher& shared();

  std::function<void(const Bytes&)> onChange;

  // Forgets the last cursor, (re)starts the timer and looks once at once.
  void start();
  // Stops the timer and forgets the last cursor; onChange stays.
  void stop();
  void check();

  bool running() const { return timer_ != nullptr; }
  std::optional<int64_t> lastKey() const { return lastKey_; }

  // The change key of a picture and its hot spot.
  static int64_t key(const CursorImage& image);
  // Hot spot x / width, hot spot y / height, width, height (big-endian 32-bit floats), then the PNG.
  static std::optional<Bytes> payload(const CursorImage& image);
  // An 8-bit RGBA PNG of straight RGBA pixels.
  static std::optional<Bytes> encodePNG(int width, int height, const uint8_t* rgba);

 private:
  void schedule();

  std::shared_ptr<CursorSource> source_;
  MainThread& main_;
  TimerRef timer_;
  std::optional<int64_t> lastKey_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace LH
