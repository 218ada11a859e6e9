#include "app/MainWindowAdapters.h"

#include "platform/HostName.h"
#include "session/Pairings.h"
#include "wire/Protocol.h"

namespace LH {

ModelWindowAdapter::ModelWindowAdapter(HostModel& model, std::function<std::string()> hostName)
    : ModelStatusFields(model), hostName_(std::move(hostName)) {
  connect(&model_, &HostModel::changed, this, [this](HostModel::Field field) {
    emit fieldChanged(field);
    emit changed();
  });
}

std::vector<PairedDevice> ModelWindowAdapter::devices() const {
  std::vector<PairedDevice> out;
  for (const auto& d : model_.devices()) out.push_back({d.id, d.name, d.lastUsed, d.shortId});
  return out;
}

std::string ModelWindowAdapter::hostName() const { return hostName_ ? hostName_() : hostDisplayName(); }

void ModelWindowAdapter::revokeDevice(const std::string& id) {
  // The revocation hook ends that device's running session.
  Pairings::revoke(id);
  model_.setDevices(Pairings::devices());
}

void ModelWindowAdapter::revokeAllDevices() {
  Pairings::revokeAll();
  model_.setDevices({});
}

std::string RemoteControlAdapter::storedServerURL(const Settings& settings) {
  return settings.string("rendezvousURL").value_or(defaultRendezvous);
}

}  // namespace LH
