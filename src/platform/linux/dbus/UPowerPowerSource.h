#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/PowerSource.h"

struct sd_bus;

namespace LH {

// UPower's OnBattery on the system bus while UPower answers, with its PropertiesChanged as the
// notice; otherwise the supplies under the sysfs root, looked at every 5 s. Either way the
// reading goes on: a missing UPower is said once in the log.
class UPowerPowerSource : public PowerSource {
 public:
  static constexpr int pollSeconds = 5;

  explicit UPowerPowerSource(std::filesystem::path sysfsRoot = "/sys/class/power_supply");
  ~UPowerPowerSource() override;

  bool onAC() override;
  // Starts a thread that watches UPower and the supplies and runs the hint on it.
  void onHint(std::function<void()> hint) override;

 private:
  void watch();
  void fire();

  const std::filesystem::path root_;
  std::mutex lock_;  // the reading connection, the note and the hint
  sd_bus* bus_ = nullptr;
  bool saidMissing_ = false;
  std::function<void()> hint_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace LH
