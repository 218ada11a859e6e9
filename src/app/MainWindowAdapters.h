#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/HostModel.h"
#include "app/RemoteAccessPort.h"
#include "app/ViewAdapters.h"
#include "app/views/WindowPorts.h"
#include "base/Settings.h"

namespace LH {

// HostModel as the main window reads it; removals go to the pairing store. The storage notices
// come from StorageHealth, whose changes (on any thread) reach the window on the main thread.
class ModelWindowAdapter : public ModelStatusFields<HostWindowModel> {
  Q_OBJECT

 public:
  // `hostName`: the name under which the host presents itself (hostDisplayName when empty).
  explicit ModelWindowAdapter(HostModel& model, std::function<std::string()> hostName = {});
  ~ModelWindowAdapter() override;

  std::optional<std::string> lastError() const override { return model_.lastError(); }
  bool keepAwakeOnAC() const override { return model_.keepAwakeOnAC(); }
  bool onAC() const override { return model_.onAC(); }
  std::string fingerprint() const override { return model_.fingerprint(); }
  const std::vector<PairedDevice>& devices() const override;
  std::string hostName() const override;
  std::vector<std::string> storageNotices() const override;

  void probePermissions() override { model_.probePermissions(); }
  void revokeDevice(const std::string& id) override;
  void revokeAllDevices() override;
  void refreshPower() override { model_.power().refresh(); }

 private:
  std::function<std::string()> hostName_;
  mutable std::vector<PairedDevice> devices_;  // the model's, as last asked for
  // Alive while the adapter is: a change posted from another thread checks it on the main thread.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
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
