#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace LH {

// The desktop's clipboard text. Called on the main thread only.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Moves whenever the clipboard's content changes, by anyone.
  virtual int64_t changeCount() = 0;
  virtual std::optional<std::string> text() = 0;
  virtual void setText(const std::string& text) = 0;
};

}  // namespace LH
