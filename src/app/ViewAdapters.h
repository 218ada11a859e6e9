#pragma once
#include "app/ConnectionHistory.h"
#include "app/HostModel.h"
#include "app/RemoteAccessPort.h"
#include "app/views/ViewPorts.h"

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

// Remote access behind the views' remote port.
class RemoteAccessStatus : public RemoteStatus {
 public:
  explicit RemoteAccessStatus(RemoteAccessPort& remote);
  ~RemoteAccessStatus() override;
  std::string status() const override { return remote_.status(); }
  std::vector<std::string> routes() const override { return remote_.routes(); }
  std::optional<std::string> lastError() const override { return remote_.lastError(); }
  std::optional<Invite> invite() const override;
  std::optional<std::string> inviteError() const override { return remote_.inviteError(); }

 private:
  RemoteAccessPort& remote_;
  size_t token_;
};

}  // namespace LH
