#pragma once
#include <mutex>
#include <vector>

#include "platform/Notifier.h"

namespace LHTest {

// Keeps what would have been shown.
class FakeNotifier : public LH::Notifier {
 public:
  void requestPermission() override {
    std::lock_guard g(lock_);
    ++permissionRequests_;
  }
  void post(const Notification& n) override {
    std::lock_guard g(lock_);
    posted_.push_back(n);
  }
  std::vector<Notification> posted() {
    std::lock_guard g(lock_);
    return posted_;
  }
  int permissionRequests() {
    std::lock_guard g(lock_);
    return permissionRequests_;
  }
  void clear() {
    std::lock_guard g(lock_);
    posted_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<Notification> posted_;
  int permissionRequests_ = 0;
};

}  // namespace LHTest
