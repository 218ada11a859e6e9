#pragma once
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/HostSetup.h"
#include "app/PowerManager.h"
#include "app/RemoteAccessPort.h"
#include "app/views/WindowPorts.h"
#include "base/MainThread.h"
#include "base/Settings.h"
#include "platform/Notifier.h"
#include "platform/Permissions.h"
#include "session/HostServer.h"
#include "session/Pairings.h"
#include "streaming/ScreenStreamer.h"

namespace LH {

// The application's state as the views show it: the device in session, the last error, the
// permissions, the send rates, the connection code, the fingerprint, the paired devices and the
// power state. It owns the session server, turns its events into state, refreshes itself once a
// second and takes the curtain down when the program ends. Main thread only.
//
// Views read the getters and connect to changed(field), which fires only when that field's value
// changed (devices: on every assignment, and when a device came, went or has a new last use; a new
// name alone is kept without telling, and shows with the next change).
class HostModel : public QObject {
  Q_OBJECT

 public:
  // The fields as the window's port names them: the adapter passes each change on as it is.
  using Field = HostWindowModel::Field;

  // What the model starts and reads. The application passes the real parts, tests fakes.
  struct Parts {
    Settings* settings = nullptr;
    MainThread* main = nullptr;
    // A number drawn uniformly from 0 to 999,999 for a new connection code.
    std::function<uint32_t()> drawCode;
    // The session server for the code, wired and not yet started.
    std::function<HostSetup(const std::string& code)> makeHost;
    std::shared_ptr<RemoteAccessPort> remoteAccess;
    std::shared_ptr<Permissions> permissions;
    PowerManager* power = nullptr;
    std::function<void()> restoreLeftoverBrightness;
    std::function<void()> startLockMonitor;
    std::function<void(std::function<void(bool locked)> handler)> addLockHandler;
    // Runs `cleanUp` and ends the process with status 0 on a stop signal or the application's quit.
    std::function<void(std::function<void()> cleanUp)> installTerminationHandlers;
    std::function<std::vector<Pairings::Device>()> devices;
    // Changes whenever `devices` would answer differently (Pairings::generation): the tick copies
    // and compares the list only then. Without it the list is compared every tick.
    std::function<uint64_t()> devicesGeneration;
    // The devices changed since a generation (Pairings::changesSince): the tick then changes only
    // those rows. Without it, or when it answers nothing, the tick takes the whole list.
    std::function<std::optional<Pairings::Changes>(uint64_t since)> devicesChangedSince;
    std::function<void()> releaseCurtain;
    std::function<void()> releaseInput;  // held buttons and keys go up
    std::function<void()> flushHistory;
    // The desktop notices; a click on one asks for the main window (openWindowRequested).
    std::shared_ptr<Notifier> notifier;
  };

  static constexpr double tickInterval = 1.0;  // seconds

  // Reads (or makes and stores) the connection code and the first values of the fields.
  explicit HostModel(Parts parts);
  ~HostModel() override;
  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // The program's model over the real parts, made on first use (SystemHostModel.cpp, beside the
  // rest of the wiring, so that tests of the model link none of the system).
  static HostModel& shared();

  // Starts the server and the other long-lived parts in their fixed order; once only.
  void start();
  void handle(const HostServer::Event& event);
  void tick();
  // Takes the power manager's setting and power source; its onChange.
  void refreshPower();
  // The only place for steps at quit: the curtain comes down, history and log reach their files.
  void cleanUpBeforeExit();
  // Looks at the permissions from scratch, saying in the log why one is missing.
  void probePermissions();

  const std::optional<std::string>& connectedDevice() const { return connectedDevice_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  bool screenAllowed() const { return screenAllowed_; }
  bool inputAllowed() const { return inputAllowed_; }
  int64_t sentFPS() const { return sentFPS_; }
  int64_t sentKbps() const { return sentKbps_; }
  const std::string& code() const { return code_; }
  bool keepAwakeOnAC() const { return keepAwakeOnAC_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::vector<Pairings::Device>& devices() const { return devices_; }
  bool onAC() const { return onAC_; }
  // The views assign the list after they remove pairings; always tells the observers.
  void setDevices(std::vector<Pairings::Device> devices);

  std::shared_ptr<HostServer> server() const { return setup_.server; }
  PowerManager& power() { return *parts_.power; }

  // The connection code for a drawn number: six digits with leading zeros.
  static std::string formatCode(uint32_t number);
  // A number uniform in 0…999,999 from 32-bit random words (words past the last whole
  // million are drawn again, so no value is favoured).
  static uint32_t uniformCode(const std::function<uint32_t()>& randomWord);

 signals:
  void changed(LH::HostWindowModel::Field field);
  // The user took a notice's default action: the main window should come up.
  void openWindowRequested();

 private:
  template <class T>
  void assign(T& member, T value, Field field) {
    if (member == value) return;
    member = std::move(value);
    emit changed(field);
  }
  void scheduleTick();
  void installTerminationHandlers();
  void refreshDevices();
  // True when a device came, went or has a new last use.
  bool takeChanges(const std::vector<Pairings::Change>& changes);

  Parts parts_;
  std::optional<std::string> connectedDevice_;
  std::optional<std::string> lastError_;
  bool screenAllowed_ = false;
  bool inputAllowed_ = false;
  int64_t sentFPS_ = 0;
  int64_t sentKbps_ = 0;
  std::string code_;
  HostSetup setup_;
  ScreenStreamer::Stats lastStats_;
  TimerRef timer_;
  bool keepAwakeOnAC_ = true;
  std::string fingerprint_;
  std::vector<Pairings::Device> devices_;
  std::optional<uint64_t> devicesGeneration_;  // of the list last compared
  bool onAC_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // held weakly by every callback
};

}  // namespace LH
