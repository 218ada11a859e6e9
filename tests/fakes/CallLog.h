#pragma once
#include <mutex>
#include <string>
#include <vector>

namespace LHTest {

// The calls several fakes saw, in the order they came.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard g(lock_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard g(lock_);
    return calls_;
  }
  void clear() {
    std::lock_guard g(lock_);
    calls_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

}  // namespace LHTest
