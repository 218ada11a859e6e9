#pragma once
#include <QObject>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/views/ViewPorts.h"

namespace LH {

// A paired device as the main window lists it.
struct PairedDevice {
  std::string id;  // the token hash
  std::string name;
  std::optional<double> lastUsed;  // seconds since 1970
  std::optional<std::string> shortId;
  bool operator==(const PairedDevice&) const = default;
};

// The application model as the main window reads and changes it: HostStatus and the rest of the
// model's fields, each change told by field so a window redraws only the rows it touches.
// Main thread only.
class HostWindowModel : public HostStatus {
  Q_OBJECT

 public:
  enum class Field { connectedDevice, lastError, screenAllowed, inputAllowed, sentFPS, sentKbps, keepAwakeOnAC,
                     fingerprint, devices, onAC, storageNotices };
  Q_ENUM(Field)

  virtual std::optional<std::string> lastError() const = 0;
  virtual bool keepAwakeOnAC() const = 0;
  virtual bool onAC() const = 0;
  // 64 lowercase hex characters once the listener is up, else empty.
  virtual std::string fingerprint() const = 0;
  // Most recently used first; valid until the next call or change.
  virtual const std::vector<PairedDevice>& devices() const = 0;
  // The name under which this host presents itself.
  virtual std::string hostName() const = 0;
  // What could not be saved or had to be restored, one sentence each, while it stands.
  virtual std::vector<std::string> storageNotices() const = 0;

  // Looks at both permissions again at once; the log says why one is missing.
  virtual void probePermissions() = 0;
  // Removes one pairing (its running session ends) and reloads the device list.
  virtual void revokeDevice(const std::string& id) = 0;
  // Removes every pairing and the lookup key (running sessions of those devices end); the list
  // becomes empty.
  virtual void revokeAllDevices() = 0;
  // The power manager takes the stored keep-awake setting; the model follows.
  virtual void refreshPower() = 0;

 signals:
  void fieldChanged(LH::HostWindowModel::Field field);
};

// What the main window asks of remote access besides reading RemoteStatus. Main thread only.
class RemoteControl {
 public:
  virtual ~RemoteControl() = default;
  // Starts creating a registration code; the outcome shows in RemoteStatus (invite, inviteError).
  virtual void createInvite() = 0;
  // Takes the text as typed: trimmed, stored as "rendezvousURL" (empty switches remote access
  // off), then restart().
  virtual void setServer(const std::string& text) = 0;
  // Starts over with the stored server (or shows remote access as off).
  virtual void restart() = 0;
  // The stored "rendezvousURL" when it is a text, else the built-in default.
  virtual std::string serverURL() const = 0;
};

}  // namespace LH
