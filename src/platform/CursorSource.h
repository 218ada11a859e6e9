#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace LH {

// The pointer's current picture, straight (not premultiplied) RGBA, rows top down.
struct CursorImage {
  int width = 0, height = 0;  // points
  int hotX = 0, hotY = 0;     // from the top-left corner, points
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // Nothing when there is no cursor or it cannot be read.
  virtual std::optional<CursorImage> current() = 0;

  // The system's source (XFixes on X11), made on first use; nothing when unavailable.
  static std::shared_ptr<CursorSource> system();
};

}  // namespace LH
