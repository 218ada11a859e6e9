#pragma once
#include "base/MainThread.h"

namespace LH {

// The main thread on Qt's event loop. Construct after the QApplication.
class QtMainThread : public MainThread {
 public:
  void post(std::function<void()> task) override;
  TimerRef after(Duration delay, std::function<void()> task) override;
  bool isCurrent() const override;
};

}  // namespace LH
