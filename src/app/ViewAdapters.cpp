/*
 * Turns the model, the connection history and the remote access controller into Qt signals and
 * values for the views. Each adapter subscribes in its constructor and unsubscribes in its
 * destructor, emitting a bare changed signal. RemoteAccessStatus also hides the controller's
 * state, error and invite whenever the rendezvous URL is empty.
 */
#include "app/ViewAdapters.h"

#include "wire/Protocol.h"

namespace LH {

ModelStatus::ModelStatus(HostModel& model) : ModelStatusFields(model) {
  connect(&model_, &HostModel::changed, this, [this](HostModel::Field field) {
    using F = HostModel::Field;
    // Only the fields this status shows raise changed.
    if (field == F::connectedDevice || field == F::screenAllowed || field == F::inputAllowed || field == F::sentFPS ||
        field == F::sentKbps)
      emit changed();
  });
}

HistoryFeed::HistoryFeed(ConnectionHistory& history)
    : history_(history), token_(history.observe([this] { emit changed(); })) {}

HistoryFeed::~HistoryFeed() { history_.unobserve(token_); }

HistoryItem HistoryFeed::item(size_t index) const {
  // index must be below the history's entry count.
  const ConnectionHistory::Entry& e = history_.entries()[index];
  return {e.id, e.date, e.kind, e.device, e.route};
}

RemoteAccessStatus::RemoteAccessStatus(RemoteAccessPort& remote, Settings& settings)
    : remote_(remote), settings_(settings), token_(remote.observe([this] { emit changed(); })) {}

RemoteAccessStatus::~RemoteAccessStatus() { remote_.unobserve(token_); }

bool RemoteAccessStatus::switchedOff() const {
  // With no stored URL, defaultRendezvous applies; only an empty result counts as off.
  return settings_.string("rendezvousURL").value_or(defaultRendezvous).empty();
}

RemoteStatus::State RemoteAccessStatus::state() const {
  if (switchedOff()) return State::off;
  // Usable as soon as there is any route.
  return remote_.routes().empty() ? State::preparing : State::usable;
}

std::optional<std::string> RemoteAccessStatus::lastError() const {
  if (switchedOff()) return std::nullopt;
  return remote_.lastError();
}

std::optional<RemoteStatus::Invite> RemoteAccessStatus::invite() const {
  auto invite = remote_.invite();
  // An invite left over after switching off is hidden.
  if (!invite || switchedOff()) return std::nullopt;
  return Invite{invite->code, invite->expires};
}

std::optional<std::string> RemoteAccessStatus::inviteError() const {
  if (switchedOff()) return std::nullopt;
  return remote_.inviteError();
}

}  // namespace LH
