#pragma once
#include "app/ConnectionHistory.h"
#include "app/HostModel.h"
#include "app/RemoteAccessPort.h"
#include "app/views/ViewPorts.h"
#include "base/Settings.h"

namespace LH {

// The status every view reads (a HostStatus or a port built on it), straight from the model.
template <class Port>
class ModelStatusFields : public Port {
 public:
  explicit ModelStatusFields(HostModel& model) : model_(model) {}
  std::optional<std::string> connectedDevice() const override { return model_.connectedDevice(); }
  bool screenAllowed() const override { return model_.screenAllowed(); }
  bool inputAllowed() const override { return model_.inputAllowed(); }
  int64_t sentFPS() const override { return model_.sentFPS(); }
  int64_t sentKbps() const override { return model_.sentKbps(); }
  std::string code() const override { return model_.code(); }

 protected:
  HostModel& model_;
};

// The application model behind the views' status port.
class ModelStatus : public ModelStatusFields<HostStatus> {
 public:
  explicit ModelStatus(HostModel& model);
};

// The connection history behind the views' history port.
class HistoryFeed : public HistorySource {
 public:
  explicit HistoryFeed(ConnectionHistory& history);
  ~HistoryFeed() override;
  size_t count() const override { return history_.entries().size(); }
  HistoryItem item(size_t index) const override;

 private:
  ConnectionHistory& history_;
  size_t token_;
};

// Remote access behind the views' remote port. One state for every view: off while no rendezvous
// server is set (the stored "rendezvousURL" is empty, as remote access itself reads it), and
// what belongs to a switched-off feature (its last error, a registration code and its error)
// goes with it.
class RemoteAccessStatus : public RemoteStatus {
 public:
  explicit RemoteAccessStatus(RemoteAccessPort& remote, Settings& settings = Settings::shared());
  ~RemoteAccessStatus() override;
  State state() const override;
  std::string status() const override { return remote_.status(); }
  std::vector<std::string> routes() const override { return switchedOff() ? std::vector<std::string>() : remote_.routes(); }
  std::optional<std::string> lastError() const override;
  std::optional<Invite> invite() const override;
  std::optional<std::string> inviteError() const override;

 private:
  bool switchedOff() const;
  RemoteAccessPort& remote_;
  Settings& settings_;
  size_t token_;
};

}  // namespace LH
