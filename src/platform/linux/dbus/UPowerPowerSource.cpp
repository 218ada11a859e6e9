/*
 * Tells whether the machine runs on AC, first from UPower's OnBattery over the system bus and,
 * when UPower does not answer, from the sysfs supplies. onAC reads on a connection kept under
 * lock_ and dropped after any failure, so the next call reopens it. onHint stores the hint and
 * starts one watcher thread with its own connection, which takes PropertiesChanged as the notice
 * and also looks every pollSeconds, firing when the answer flips. fire copies the hint under the
 * lock and runs it outside it, so a hint may call onAC again. The destructor stops and joins the
 * watcher before closing the reading connection.
 */
#include "platform/linux/dbus/UPowerPowerSource.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <optional>

#include "base/Log.h"
#include "platform/linux/SysfsPowerSupply.h"
#include "platform/linux/dbus/SdBus.h"

namespace LH {
namespace {

constexpr const char* service = "org.freedesktop.UPower";
constexpr const char* path = "/org/freedesktop/UPower";
// UPower's OnBattery, or nothing (with the reason) when it does not answer.
std::optional<bool> onBattery(sd_bus* bus, std::string& why) {
  SdBus::Error error;
  int value = 0;
  // The 'b' type writes a D-Bus boolean into an int, so value is an int compared with zero.
  int r = sd_bus_get_property_trivial(bus, service, path, service, "OnBattery", &error.e, 'b', &value);
  if (r < 0) {
    why = error.text(r);
    return std::nullopt;
  }
  return value != 0;
}

}  // namespace

std::shared_ptr<PowerSource> makePowerSource() { return std::make_shared<UPowerPowerSource>(); }

UPowerPowerSource::UPowerPowerSource(std::filesystem::path sysfsRoot) : root_(std::move(sysfsRoot)) {}

UPowerPowerSource::~UPowerPowerSource() {
  // The watcher checks stop_ on each pass, and a pass waits or sleeps at most 250 ms, so the join
  // does not hang on an idle bus.
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

bool UPowerPowerSource::onAC() {
  std::lock_guard guard(lock_);
  std::string why;
  if (!bus_) bus_ = SdBus::openSystem(why);
  std::optional<bool> battery = bus_ ? onBattery(bus_, why) : std::nullopt;
  if (battery) {
    saidMissing_ = false;
    return !*battery;
  }
  // Open a fresh connection next time: the bus may have restarted.
  if (bus_) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  // saidMissing_ is cleared by each answer from UPower, so the log line comes once per outage and
  // not once per call.
  if (!saidMissing_) {
    saidMissing_ = true;
    hostLog("UPower が答えないため、電源は " + root_.string() + " から調べます（" + why + "）");
  }
  return sysfsOnAC(root_);
}

void UPowerPowerSource::onHint(std::function<void()> hint) {
  std::lock_guard guard(lock_);
  hint_ = std::move(hint);
  // Later calls only replace the hint; the watcher thread is started once.
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
}

void UPowerPowerSource::fire() {
  std::function<void()> hint;
  {
    std::lock_guard guard(lock_);
    hint = hint_;
  }
  if (hint) hint();
}

void UPowerPowerSource::watch() {
  auto changed = [](sd_bus_message*, void* self, sd_bus_error*) -> int {
    static_cast<UPowerPowerSource*>(self)->fire();
    return 0;
  };
  // One connection of its own: sd-bus connections are not shared between threads.
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::optional<bool> last;
  auto nextLook = std::chrono::steady_clock::now();
  while (!stop_) {
    // The signal is the notice while UPower answers; the look every 5 s covers the supplies and
    // UPower or the bus coming or going.
    if (std::chrono::steady_clock::now() >= nextLook) {
      nextLook = std::chrono::steady_clock::now() + std::chrono::seconds(pollSeconds);
      std::string why;
      if (!bus) {
        bus = SdBus::openSystem(why);
        if (bus && sd_bus_match_signal(bus, &slot, service, path, "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", changed, this) < 0) {
          sd_bus_flush_close_unref(bus);
          bus = nullptr;
        }
      }
      std::optional<bool> battery = bus ? onBattery(bus, why) : std::nullopt;
      bool ac = battery ? !*battery : sysfsOnAC(root_);
      // The first look only sets last, so nothing fires at start; later a change found by looking,
      // such as AC to battery while no signal came, fires once.
      if (last && *last != ac) fire();
      last = ac;
    }
    if (bus) {
      int r = sd_bus_process(bus, nullptr);
      // A positive result means a message was handled, so more may be queued: process again before
      // waiting.
      if (r > 0) continue;
      if (r < 0 || sd_bus_wait(bus, 250'000) < 0) {
        slot = sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  sd_bus_slot_unref(slot);
  if (bus) sd_bus_flush_close_unref(bus);
}

}  // namespace LH
