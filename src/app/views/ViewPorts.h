#pragma once
#include <QObject>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/views/HistoryKind.h"

namespace LH {

// What the views read of the application model. The application adapts HostModel to it;
// tests give fixed values. changed() follows every change of a value read here. Main thread only.
class HostStatus : public QObject {
  Q_OBJECT

 public:
  virtual std::optional<std::string> connectedDevice() const = 0;
  virtual bool screenAllowed() const = 0;
  virtual bool inputAllowed() const = 0;
  virtual int64_t sentFPS() const = 0;
  virtual int64_t sentKbps() const = 0;
  virtual std::string code() const = 0;

 signals:
  void changed();
};

// One history entry as the views show it. The texts point into the history and stay valid until
// it changes.
struct HistoryItem {
  std::string_view id;
  double date = 0;  // seconds since 1970
  HistoryKind kind = HistoryKind::connected;
  std::string_view device;
  std::string_view route;
};

// The connection history, newest first. changed() follows every change of the entries.
class HistorySource : public QObject {
  Q_OBJECT

 public:
  virtual size_t count() const = 0;
  virtual HistoryItem item(size_t index) const = 0;

 signals:
  void changed();
};

// Reachability from outside the local network as the views show it. changed() follows every
// change of a value read here.
class RemoteStatus : public QObject {
  Q_OBJECT

 public:
  struct Invite {
    std::string code;
    double expires = 0;  // seconds since 1970
  };
  // Remote access as a whole, named alike by every view: switched off (no rendezvous server),
  // preparing (no way in found yet) or usable (a way in found).
  enum class State { off, preparing, usable };
  virtual State state() const { return routes().empty() ? State::preparing : State::usable; }
  // One line on the state of remote access.
  virtual std::string status() const = 0;
  // Labels of the ways in found by the last registration; remote access is usable while any.
  virtual std::vector<std::string> routes() const = 0;
  virtual std::optional<std::string> lastError() const = 0;
  virtual std::optional<Invite> invite() const = 0;
  virtual std::optional<std::string> inviteError() const = 0;

 signals:
  void changed();
};

}  // namespace LH
