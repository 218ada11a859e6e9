#pragma once
#include <functional>
#include <string>

#include "app/ConnectionHistory.h"
#include "app/HostModel.h"
#include "app/views/WindowPorts.h"
#include "base/Settings.h"

namespace LH {

// HostModel as the main window and the panel read it; removals go to the pairing store.
class ModelWindowAdapter : public HostWindowModel {
  Q_OBJECT

 public:
  // `hostName`: the name under which the host presents itself (hostDisplayName when empty).
  explicit ModelWindowAdapter(HostModel& model, std::function<std::string()> hostName = {});

  std::optional<std::string> connectedDevice() const override { return model_.connectedDevice(); }
  bool screenAllowed() const override { return model_.screenAllowed(); }
  bool inputAllowed() const override { return model_.inputAllowed(); }
  int64_t sentFPS() const override { return model_.sentFPS(); }
  int64_t sentKbps() const override { return model_.sentKbps(); }
  std::string code() const override { return model_.code(); }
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
  HostModel& model_;
  std::function<std::string()> hostName_;
};

// The connection history, newest first, as the views read it.
class HistoryAdapter : public HistorySource {
  Q_OBJECT

 public:
  explicit HistoryAdapter(ConnectionHistory& history);
  ~HistoryAdapter() override;
  size_t count() const override { return history_.entries().size(); }
  HistoryItem item(size_t index) const override;
  // Empties the history and writes the empty list.
  void clear() { history_.setEntries({}); }

 private:
  ConnectionHistory& history_;
  size_t token_;
};

// Remote access until it exists: only the setting. setServer stores the trimmed text;
// nothing registers, so no route, code or error ever shows.
class RemoteAccessStandIn : public RemoteStatus, public RemoteControl {
  Q_OBJECT

 public:
  explicit RemoteAccessStandIn(Settings& settings);

  std::string status() const override { return status_; }
  std::vector<std::string> routes() const override { return {}; }
  std::optional<std::string> lastError() const override { return std::nullopt; }
  std::optional<Invite> invite() const override { return std::nullopt; }
  std::optional<std::string> inviteError() const override { return std::nullopt; }

  void createInvite() override {}
  void setServer(const std::string& text) override;
  void restart() override;
  std::string serverURL() const override { return storedServerURL(settings_); }

  int restarts() const { return restarts_; }

  // The stored "rendezvousURL" when it is a text, else the built-in default.
  static std::string storedServerURL(const Settings& settings);
  // White space and line breaks gone from both ends.
  static std::string trimmed(const std::string& text);

 private:
  Settings& settings_;
  std::string status_ = "待ち合わせサーバーが未設定です";
  int restarts_ = 0;
};

}  // namespace LH
