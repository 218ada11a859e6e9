#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <cstdlib>

#include "app/ConnectionHistory.h"
#include "app/HostSetup.h"
#include "app/QtMainThread.h"
#include "app/QtPasteboard.h"
#include "base/Log.h"
#include "platform/SecretStore.h"
#include "session/LockMonitor.h"
#include "session/Pairings.h"
#include "streaming/CurtainKeeper.h"
#include "streaming/VirtualScreen.h"

using namespace LH;

int main(int argc, char** argv) {
  // Blocked before Qt starts any thread, so every thread inherits the mask and only the
  // signalfd on the main loop sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  MainThread::install(std::make_shared<QtMainThread>());
  SecretStore::install(makeSystemSecretStore());

  int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  QSocketNotifier onSignal(signalFd, QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, [signalFd] {
    signalfd_siginfo info{};
    if (read(signalFd, &info, sizeof info) <= 0) return;
    // Only the curtain is taken down: the listener, the router mapping and the relay lapse by
    // themselves. _exit, not exit: queue threads may still be waiting on this thread.
    CurtainKeeper::shared().release();
    ConnectionHistory::shared().flush();
    hostLog("終了します");
    Log::flush();
    _exit(0);
  });

  auto pasteboard = std::make_shared<QtPasteboard>();
  HostSetup host = makeHost(connectCode(), pasteboard);
  std::weak_ptr<HostServer> weak = host.server;
  host.server->onEvent = [weak](const HostServer::Event& event) {
    MainThread::shared().post([weak, event] {
      auto server = weak.lock();
      if (!server) return;
      switch (event.kind) {
        case HostServer::Event::Kind::listening:
          hostLog("番号 " + std::to_string(event.port) + " で待ち受けています（証明書 " +
                  server->fingerprint() + "）");
          break;
        case HostServer::Event::Kind::connected:
          hostLog("接続しました: " + escaped(event.text.value_or("")));
          break;
        case HostServer::Event::Kind::disconnected:
          hostLog("切断しました" + (event.text ? ": " + *event.text : std::string()));
          break;
        case HostServer::Event::Kind::error:
          hostLog("エラー: " + event.text.value_or(""));
          break;
      }
    });
  };
  host.server->start();

  VirtualScreen::shared().restoreLeftoverBrightness();
  CurtainKeeper::setLockReader([] { return LockMonitor::shared().screenIsLocked(); });
  LockMonitor::shared().addHandler([weak](bool) {
    if (auto server = weak.lock()) server->pushHostState();
  });
  LockMonitor::shared().start();
  Pairings::setOnRevoked([weak](const std::vector<std::string>& hashes) {
    if (auto server = weak.lock()) server->revoked(hashes);
  });
  ConnectionHistory::shared();  // loads and prunes the history, trims the log
  return app.exec();
}
