/*
 * Every create is counted and logged, even when no assertion can be made. A successful one is
 * stored under an increasing id until release erases it, and holding() counts what is held by
 * kind.
 */
#pragma once
#include <map>
#include <string>

#include "fakes/CallLog.h"
#include "platform/PowerAssertions.h"

namespace LHTest {

// Hands out identifiers and keeps what is held.
class FakePowerAssertions : public LH::PowerAssertions {
 public:
  explicit FakePowerAssertions(CallLog* log = nullptr) : log_(log) {}
  bool available = true;  // false: no assertion can be made
  std::map<uint32_t, std::pair<Kind, std::string>> held;
  int creates = 0, releases = 0, activities = 0;

  uint32_t create(Kind kind, const std::string& name) override {
    ++creates;
    if (log_) log_->add(kind == Kind::preventSystemSleep ? "assert.system" : "assert.display");
    // 0 is never handed out as a real id, because next_ starts at 1.
    if (!available) return 0;
    held[next_] = {kind, name};
    return next_++;
  }
  void release(uint32_t id) override {
    ++releases;
    if (log_) log_->add("assert.release");
    // An unknown or repeated id erases nothing but is still counted and logged.
    held.erase(id);
  }
  void declareUserActivity(const std::string& name) override {
    ++activities;
    lastActivityName = name;
    if (log_) log_->add("assert.activity");
  }
  int holding(Kind kind) const {
    int n = 0;
    for (auto& [id, h] : held) n += h.first == kind;
    return n;
  }
  std::string lastActivityName;

 private:
  CallLog* log_;
  uint32_t next_ = 1;
};

}  // namespace LHTest
