#include "app/MainWindowAdapters.h"

#include "base/Unicode.h"
#include "platform/HostName.h"
#include "session/Pairings.h"
#include "session/Protocol.h"

namespace LH {

namespace {

HostWindowModel::Field windowField(HostModel::Field field) {
  using F = HostWindowModel::Field;
  switch (field) {
    case HostModel::Field::connectedDevice: return F::connectedDevice;
    case HostModel::Field::lastError: return F::lastError;
    case HostModel::Field::screenAllowed: return F::screenAllowed;
    case HostModel::Field::inputAllowed: return F::inputAllowed;
    case HostModel::Field::sentFPS: return F::sentFPS;
    case HostModel::Field::sentKbps: return F::sentKbps;
    case HostModel::Field::keepAwakeOnAC: return F::keepAwakeOnAC;
    case HostModel::Field::fingerprint: return F::fingerprint;
    case HostModel::Field::devices: return F::devices;
    case HostModel::Field::onAC: return F::onAC;
  }
  return F::devices;
}

}  // namespace

ModelWindowAdapter::ModelWindowAdapter(HostModel& model, std::function<std::string()> hostName)
    : model_(model), hostName_(std::move(hostName)) {
  connect(&model_, &HostModel::changed, this, [this](HostModel::Field field) {
    emit fieldChanged(windowField(field));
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

HistoryAdapter::HistoryAdapter(ConnectionHistory& history) : history_(history) {
  token_ = history_.observe([this] { emit changed(); });
}

HistoryAdapter::~HistoryAdapter() { history_.unobserve(token_); }

HistoryItem HistoryAdapter::item(size_t index) const {
  const auto& e = history_.entries()[index];
  return {e.id, e.date, HistoryKind(int(e.kind)), e.device, e.route};
}

RemoteAccessStandIn::RemoteAccessStandIn(Settings& settings) : settings_(settings) {}

std::string RemoteAccessStandIn::storedServerURL(const Settings& settings) {
  return settings.string("rendezvousURL").value_or(defaultRendezvous);
}

std::string RemoteAccessStandIn::trimmed(const std::string& text) {
  std::u32string points = Unicode::decode(text);
  // Unicode white space, line breaks included.
  auto blank = [](char32_t c) {
    return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  size_t first = 0, last = points.size();
  while (first < last && blank(points[first])) ++first;
  while (last > first && blank(points[last - 1])) --last;
  return Unicode::encode(std::u32string_view(points).substr(first, last - first));
}

void RemoteAccessStandIn::setServer(const std::string& text) {
  settings_.set("rendezvousURL", trimmed(text));
  restart();
}

void RemoteAccessStandIn::restart() {
  ++restarts_;
  std::string status = storedServerURL(settings_).empty() ? "待ち合わせサーバーが未設定です（外出先からは接続できません）"
                                                           : "待ち合わせサーバーが未設定です";
  if (status != status_) status_ = std::move(status);
  emit changed();
}

}  // namespace LH
