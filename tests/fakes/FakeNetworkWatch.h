#pragma once
#include <functional>
#include <memory>

#include "platform/NetworkWatch.h"

namespace LHTest {

// A network that changes when the test says so: change() calls the watcher, as the kernel's
// notifications would, while its handle is held.
class FakeNetworkWatch : public LH::NetworkWatch {
 public:
  std::shared_ptr<void> watch(std::function<void()> changed) override {
    auto handle = std::make_shared<std::function<void()>>(std::move(changed));
    watcher_ = handle;
    return handle;
  }
  void change() {
    if (auto watcher = watcher_.lock()) (*watcher)();
  }
  bool watched() const { return !watcher_.expired(); }

 private:
  std::weak_ptr<std::function<void()>> watcher_;
};

}  // namespace LHTest
