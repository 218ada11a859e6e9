#pragma once
#include <mutex>

namespace LH {

// Lets exactly one of several racing completions (answer, failure, time-out) finish a wait.
class OnceFlag {
 public:
  // True for the first caller only.
  bool claim() {
    std::lock_guard g(lock_);
    if (done_) return false;
    done_ = true;
    return true;
  }

 private:
  std::mutex lock_;
  bool done_ = false;
};

}  // namespace LH
