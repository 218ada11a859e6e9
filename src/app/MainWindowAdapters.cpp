/*
 * Presents HostModel to the main window. Model changes are relayed as a field signal plus a
 * general one, and StorageHealth changes, which may come on any thread, are posted to the main
 * thread before they are emitted. devices() keeps a mirror of the model's pairing list, patching
 * only the range that differs. Revocations go to the pairing store first, then the model is given
 * the new list. RemoteControlAdapter reads its server URL from settings.
 */
#include "app/MainWindowAdapters.h"

#include <algorithm>
#include <iterator>

#include "base/MainThread.h"
#include "base/StorageHealth.h"
#include "platform/HostName.h"
#include "session/Pairings.h"
#include "wire/Protocol.h"

namespace LH {

ModelWindowAdapter::ModelWindowAdapter(HostModel& model, std::function<std::string()> hostName)
    : ModelStatusFields(model), hostName_(std::move(hostName)) {
  // Each model change emits both the specific field and the general changed signal.
  connect(&model_, &HostModel::changed, this, [this](HostModel::Field field) {
    emit fieldChanged(field);
    emit changed();
  });
  // The destructor clears this hook, but a post already queued can still run after it; the weak
  // pointer to alive_ is checked on the main thread so that post never touches a destroyed
  // adapter.
  StorageHealth::setOnChange([this, alive = std::weak_ptr<int>(alive_)] {
    MainThread::shared().post([this, alive] {
      if (alive.lock()) emit fieldChanged(Field::storageNotices);
    });
  });
}

ModelWindowAdapter::~ModelWindowAdapter() { StorageHealth::setOnChange(nullptr); }

std::vector<std::string> ModelWindowAdapter::storageNotices() const { return StorageHealth::notices(); }

const std::vector<PairedDevice>& ModelWindowAdapter::devices() const {
  // Copied again only between the devices that stay as they were at both ends: with thousands of
  // pairings a login changes one.
  const auto& from = model_.devices();
  auto same = [](const Pairings::Device& d, const PairedDevice& p) {
    return d.id == p.id && d.name == p.name && d.lastUsed == p.lastUsed && d.shortId == p.shortId;
  };
  // Example: five devices at both ends, differing only at index 2: front stops at 2, back at 2,
  // one stale entry is erased and one rebuilt.
  const size_t common = std::min(from.size(), devices_.size());
  size_t front = 0, back = 0;
  while (front < common && same(from[front], devices_[front])) ++front;
  while (back < common - front && same(from[from.size() - 1 - back], devices_[devices_.size() - 1 - back])) ++back;
  devices_.erase(devices_.begin() + long(front), devices_.end() - long(back));
  std::vector<PairedDevice> middle;
  // front + back never exceeds common, so this size cannot underflow.
  middle.reserve(from.size() - back - front);
  for (size_t i = front; i < from.size() - back; ++i)
    middle.push_back({from[i].id, from[i].name, from[i].lastUsed, from[i].shortId});
  devices_.insert(devices_.begin() + long(front), std::make_move_iterator(middle.begin()),
                  std::make_move_iterator(middle.end()));
  return devices_;
}

// An empty hostName_ falls back to hostDisplayName.
std::string ModelWindowAdapter::hostName() const { return hostName_ ? hostName_() : hostDisplayName(); }

void ModelWindowAdapter::revokeDevice(const std::string& id) {
  // The revocation hook ends that device's running session.
  Pairings::revoke(id);
  // The store is read again after the revoke, so the model shows what the store now holds.
  model_.setDevices(Pairings::devices());
}

void ModelWindowAdapter::revokeAllDevices() {
  Pairings::revokeAll();
  // After revokeAll the model is simply emptied instead of being read back from the store.
  model_.setDevices({});
}

std::string RemoteControlAdapter::storedServerURL(const Settings& settings) {
  return settings.string("rendezvousURL").value_or(defaultRendezvous);
}

}  // namespace LH
