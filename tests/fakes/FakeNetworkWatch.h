#pragma once
#include <functional>
#include <memory>

#include "platform/NetworkWatch.h"

namespace LHTest {

// A network that changes when the test says so: change() calls the watchers, as the kernel's
// notifications would, while their handles are held.
class FakeNetworkWatch : public LH::NetworkWatch {
 public:
  std::shared_ptr<void> watch(std::function<void()> changed) override { return hold(watcher_, std::move(changed)); }
  std::shared_ptr<void> watchLinks(std::function<void()> changed) override {
    return hold(linkWatcher_, std::move(changed));
  }
  void change() {
    for (auto* slot : {&watcher_, &linkWatcher_})
      if (auto watcher = slot->lock()) (*watcher)();
  }
  bool watched() const { return !watcher_.expired(); }

 private:
  using Watcher = std::weak_ptr<std::function<void()>>;
  static std::shared_ptr<void> hold(Watcher& slot, std::function<void()> changed) {
    auto handle = std::make_shared<std::function<void()>>(std::move(changed));
    slot = handle;
    return handle;
  }
  Watcher watcher_, linkWatcher_;
};

}  // namespace LHTest
