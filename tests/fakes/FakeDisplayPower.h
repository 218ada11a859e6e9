#pragma once
#include "platform/DisplayPower.h"

namespace LHTest {

class FakeDisplayPower : public LH::DisplayPower {
 public:
  int calls = 0;
  bool sleepDisplaysNow() override {
    ++calls;
    return true;
  }
};

}  // namespace LHTest
