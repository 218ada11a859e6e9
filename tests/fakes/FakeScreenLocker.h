#pragma once
#include <functional>

#include "platform/ScreenLocker.h"

namespace LHTest {

class FakeScreenLocker : public LH::ScreenLocker {
 public:
  bool available = true;
  int calls = 0;
  std::function<void()> onLock;  // sees the state at the moment of locking
  bool lockNow() override {
    ++calls;
    if (onLock) onLock();
    return available;
  }
};

}  // namespace LHTest
