#include "app/MainWindowAdapters.h"

#include "base/MainThread.h"
#include "base/StorageHealth.h"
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
  StorageHealth::setOnChange([this, alive = std::weak_ptr<int>(alive_)] {
    MainThread::shared().post([this, alive] {
      if (alive.lock()) emit fieldChanged(Field::storageNotices);
    });
  });
}

ModelWindowAdapter::~ModelWindowAdapter() { StorageHealth::setOnChange(nullptr); }

std::vector<std::string> ModelWindowAdapter::storageNotices() const { return StorageHealth::notices(); }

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
