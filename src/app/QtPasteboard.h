#pragma once
#include <QObject>

#include "platform/Pasteboard.h"

namespace LH {

// The desktop clipboard through QClipboard (the X CLIPBOARD selection under xcb). Main thread only.
class QtPasteboard : public QObject, public Pasteboard {
  Q_OBJECT
 public:
  QtPasteboard();
  int64_t changeCount() override { return count_; }
  std::optional<std::string> text() override;
  void setText(const std::string& text) override;

 private:
  int64_t count_ = 0;
};

}  // namespace LH
