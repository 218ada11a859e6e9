// The model on the system's real parts, shared by the application's pieces.
#include "app/ConnectionHistory.h"
#include "app/HostApp.h"
#include "app/HostModel.h"
#include "app/HostSetup.h"
#include "app/PowerManager.h"
#include "app/QtPasteboard.h"
#include "app/SessionAdapters.h"
#include "app/views/MenuBarExtra.h"
#include "base/Crypto.h"
#include "base/Paths.h"
#include "platform/Notifier.h"
#include "platform/Permissions.h"
#include "session/LockMonitor.h"
#include "session/Pairings.h"
#include "streaming/CurtainKeeper.h"
#include "streaming/VirtualScreen.h"

namespace LH {
namespace {

// Each HostModel part bound to a process singleton or a platform factory; used once, by
// HostModel::shared.
HostModel::Parts systemParts() {
  HostModel::Parts parts;
  parts.settings = &Settings::shared();
  parts.main = &MainThread::shared();
  parts.drawCode = [] {
    // Four random bytes joined big-endian into a uint32_t are the number source handed to
    // uniformCode.
    return HostModel::uniformCode([] {
      Bytes b = Crypto::randomBytes(4);
      return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    });
  };
  // One pasteboard shared by every host that makeHost builds.
  auto pasteboard = std::make_shared<QtPasteboard>();
  parts.makeHost = [pasteboard](const std::string& code) { return makeHost(code, pasteboard); };
  // The same controller that sharedRemoteAccess gives every other caller.
  parts.remoteAccess = sharedRemoteAccess();
  parts.permissions = makePermissions();
  parts.power = &PowerManager::shared();
  parts.restoreLeftoverBrightness = [] { VirtualScreen::shared().restoreLeftoverBrightness(); };
  parts.startLockMonitor = [] { LockMonitor::shared().start(); };
  parts.addLockHandler = [](std::function<void(bool)> handler) { LockMonitor::shared().addHandler(std::move(handler)); };
  parts.installTerminationHandlers = installStopHandlers;
  parts.devices = [] { return Pairings::devices(); };
  parts.devicesGeneration = [] { return Pairings::generation(); };
  parts.devicesChangedSince = [](uint64_t since) { return Pairings::changesSince(since); };
  parts.releaseCurtain = [] { CurtainKeeper::shared().release(); };
  parts.releaseInput = [] { InputAdapter::releaseEverywhere(); };
  parts.flushHistory = [] { ConnectionHistory::shared().flush(); };
  // The history's notices, with the tray's glyph as the application's icon.
  parts.notifier = desktopNotifier();
  const auto icon = Paths::dataDir() / "icon.png";
  // The icon is set only when it could be saved.
  if (MenuBarExtra::saveIcon(icon)) parts.notifier->setIcon(icon.string());
  return parts;
}

}  // namespace

std::shared_ptr<RemoteAccessPort> sharedRemoteAccess() {
  // A function-local static: makeRemoteAccess runs once, on first call, and every caller shares
  // the result.
  static const std::shared_ptr<RemoteAccessPort> remote = makeRemoteAccess();
  return remote;
}

HostModel& HostModel::shared() {
  // Never deleted, so the model lives until the process ends and has no destructor run at exit.
  static HostModel* model = new HostModel(systemParts());
  return *model;
}

}  // namespace LH
