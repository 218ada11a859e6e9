#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace LH {

// A rectangle of the X screen, in root-window pixels.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Parts of the screen whose own changes make no new picture: the host's window showing the
// stream's rates would otherwise keep a still screen streaming. A change anywhere else still
// captures the whole screen, these parts included. Set on the main thread, read by the capture.
class QuietArea {
 public:
  void set(std::vector<ScreenRect> rects) {
    std::lock_guard lock(mutex_);
    rects_ = std::move(rects);
  }
  std::vector<ScreenRect> get() const {
    std::lock_guard lock(mutex_);
    return rects_;
  }
  static std::shared_ptr<QuietArea> shared() {
    static auto area = std::make_shared<QuietArea>();
    return area;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ScreenRect> rects_;
};

}  // namespace LH
