#pragma once
#include <functional>
#include <string>

#include "app/HostModel.h"
#include "app/RemoteAccessPort.h"
#include "app/ViewAdapters.h"
#include "app/views/WindowPorts.h"
#include "base/Settings.h"

namespace LH {

// HostModel as the main window reads it; removals go to the pairing store.
class ModelWindowAdapter : public ModelStatusFields<HostWindowModel> {
  Q_OBJECT

 public:
  // `hostName`: the name under which the host presents itself (hostDisplayName when empty).
  explicit ModelWindowAdapter(HostModel& model, std::function<std::string()> hostName = {});

  std::optional<std::string> lastError() const override { return model_.lastError(); }
  bool keepAwakeOnAC() const override { return model_.keepAwakeOnAC(); }
  bool onAC() const override { return model_.onAC(); }
  std::string fingerprint() const override { return model_.fingerprint(); }
  std::vector<PairedDevice> devices() const override;
  std::string hostName() const override;

  void probePermissions() override { model_.probePermissions(); }
  void revokeDevice(const std::string& id) override;
  void revokeAllDevices() override;
  void refreshPower() override { model_.power().refresh(); }

 private:
  std::function<std::string()> hostName_;
};

// What the main window asks of remote access.
class RemoteControlAdapter : public RemoteControl {
 public:
  RemoteControlAdapter(RemoteAccessPort& remote, Settings& settings) : remote_(remote), settings_(settings) {}
  void createInvite() override { remote_.createInvite(); }
  void setServer(const std::string& text) override { remote_.setServer(text); }
  void restart() override { remote_.restart(); }
  std::string serverURL() const override { return storedServerURL(settings_); }

  // The stored "rendezvousURL" when it is a text, else the built-in default.
  static std::string storedServerURL(const Settings& settings);

 private:
  RemoteAccessPort& remote_;
  Settings& settings_;
};

}  // namespace LH
