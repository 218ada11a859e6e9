/*
 * Records notices instead of showing them: the posts, the permission requests, the icon path and
 * the open callback. Every access goes through one mutex, so other threads can post while the test
 * reads copies.
 */
#pragma once
#include <functional>
#include <mutex>
#include <string>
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
  void setIcon(const std::string& path) override {
    std::lock_guard g(lock_);
    icon_ = path;
  }
  void setOnOpen(std::function<void()> open) override {
    std::lock_guard g(lock_);
    open_ = std::move(open);
  }
  std::string icon() {
    std::lock_guard g(lock_);
    return icon_;
  }
  // The user clicks a notice: false when nobody listens.
  bool clickNotice() {
    // Copies the callback under the lock and calls it outside the lock, so the callback can post
    // or call other methods without blocking on the non-recursive mutex.
    std::function<void()> open;
    {
      std::lock_guard g(lock_);
      open = open_;
    }
    if (!open) return false;
    open();
    return true;
  }
  // Empties only the posted notices. The permission count, the icon and the callback stay.
  void clear() {
    std::lock_guard g(lock_);
    posted_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<Notification> posted_;
  int permissionRequests_ = 0;
  std::string icon_;
  std::function<void()> open_;
};

}  // namespace LHTest
