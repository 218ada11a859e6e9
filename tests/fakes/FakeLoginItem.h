#pragma once
#include <optional>
#include <string>

#include "platform/LoginItem.h"

namespace LHTest {

// A login item whose state and next failure the test sets. A failed change leaves the state as
// it was, as the system's would.
class FakeLoginItem : public LH::LoginItem {
 public:
  Status state = Status::notRegistered;
  // The system's text for the next changes, while set.
  std::optional<std::string> failure;
  int registers = 0, unregisters = 0;

  Status status() const override { return state; }
  std::optional<std::string> registerItem() override {
    ++registers;
    if (!failure) state = Status::enabled;
    return failure;
  }
  std::optional<std::string> unregisterItem() override {
    ++unregisters;
    if (!failure) state = Status::notRegistered;
    return failure;
  }
};

}  // namespace LHTest
