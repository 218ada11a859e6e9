#include "app/HostApp.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include "app/ConnectionHistory.h"
#include "app/MainWindowAdapters.h"
#include "app/QtPasteboard.h"
#include "app/views/MainWindow.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "session/LockMonitor.h"
#include "streaming/CurtainKeeper.h"
#include "streaming/VirtualScreen.h"

namespace LH {
namespace {

HostModel::Parts systemParts() {
  HostModel::Parts parts;
  parts.settings = &Settings::shared();
  parts.main = &MainThread::shared();
  parts.drawCode = [] {
    return HostModel::uniformCode([] {
      Bytes b = Crypto::randomBytes(4);
      return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    });
  };
  auto pasteboard = std::make_shared<QtPasteboard>();
  parts.makeHost = [pasteboard](const std::string& code) { return makeHost(code, pasteboard); };
  parts.remoteAccess = std::make_shared<NoRemoteAccess>();
  parts.permissions = makePermissions();
  parts.power = &PowerManager::shared();
  parts.restoreLeftoverBrightness = [] { VirtualScreen::shared().restoreLeftoverBrightness(); };
  parts.startLockMonitor = [] { LockMonitor::shared().start(); };
  parts.addLockHandler = [](std::function<void(bool)> handler) { LockMonitor::shared().addHandler(std::move(handler)); };
  parts.installTerminationHandlers = installStopHandlers;
  parts.devices = [] { return Pairings::devices(); };
  parts.releaseCurtain = [] { CurtainKeeper::shared().release(); };
  parts.flushHistory = [] { ConnectionHistory::shared().flush(); };
  return parts;
}

}  // namespace

HostModel& HostModel::shared() {
  static HostModel* model = new HostModel(systemParts());
  return *model;
}

void installStopHandlers(std::function<void()> cleanUp) {
  auto quit = [cleanUp = std::move(cleanUp)] {
    cleanUp();
    _exit(0);
  };
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  int fd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    // Without the descriptor the blocked signals would never arrive: let them end the process.
    hostLog(std::string("終了の合図を受け取れません（") + std::strerror(errno) + "）");
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  } else {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, [fd, quit] {
      signalfd_siginfo info{};
      if (read(fd, &info, sizeof info) != ssize_t(sizeof info)) return;
      quit();
    });
  }
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, quit);
}

HostApp::HostApp(HostModel& model, Settings& settings, MainThread& main) : model_(model) {
  main.post([&model] {
    model.start();
    // Loads and prunes the history and trims the log, unless a view made it first.
    ConnectionHistory::shared();
  });
  if (auto directory = settings.string("snapshot")) main.post([this, directory = *directory] { takeSnapshots(directory); });

  windowModel_ = std::make_unique<ModelWindowAdapter>(model);
  history_ = std::make_unique<HistoryAdapter>(ConnectionHistory::shared());
  remote_ = std::make_unique<RemoteAccessStandIn>(settings);
  HostView::Ports ports;
  ports.model = windowModel_.get();
  ports.history = history_.get();
  ports.clearHistory = [history = history_.get()] { history->clear(); };
  ports.remote = remote_.get();
  ports.remoteControl = remote_.get();
  ports.style = &StyleSetting::shared();
  ports.settings = &settings;
  ports.main = &main;
  ports.clock = &Clock::system();
  window_ = std::make_unique<MainWindow>(ports);
  // Opened at launch, without taking the keyboard from the desktop.
  window_->open(false);
}

HostApp::~HostApp() = default;

void HostApp::openMainWindow() { window_->open(); }

void HostApp::takeSnapshots(const std::string&) {}

}  // namespace LH
