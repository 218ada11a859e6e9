/*
 * Answers check and probe with the same state that the test sets. Each call is counted and added
 * to the optional CallLog, so tests can see its order among other fakes' calls.
 */
#pragma once
#include "fakes/CallLog.h"
#include "platform/Permissions.h"

namespace LHTest {

class FakePermissions : public LH::Permissions {
 public:
  explicit FakePermissions(CallLog* log = nullptr) : log_(log) {}
  State state{true, true};
  int checks = 0, probes = 0;

  State check() override {
    ++checks;
    if (log_) log_->add("permissions.check");
    return state;
  }
  State probe() override {
    ++probes;
    if (log_) log_->add("permissions.probe");
    return state;
  }

 private:
  CallLog* log_;
};

}  // namespace LHTest
