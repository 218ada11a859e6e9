#include "app/HostApp.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include "app/ConnectionHistory.h"
#include "app/MainWindowAdapters.h"
#include "app/ViewAdapters.h"
#include "app/views/DesignStyle.h"
#include "app/views/MainWindow.h"
#include "app/views/MenuBarExtra.h"
#include "app/views/MenuBarPanel.h"
#include "app/views/Snapshots.h"
#include "app/views/Theme.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "platform/LoginItem.h"
#include "platform/linux/x11/X11Connection.h"

namespace LH {

void installStopHandlers(std::function<void()> cleanUp) {
  auto quit = [cleanUp = std::move(cleanUp)] {
    // Asked first, so its line reaches the log that the clean-up flushes; what the server keeps
    // is what the clean-up then puts back.
    if (keepServerStandingAfterExit())
      hostLog("X サーバーにほかのクライアントがないため、終了で X サーバーがリセットされないようにします");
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

HostApp::HostApp(HostModel& model, Settings& settings, MainThread& main, RemoteAccessPort& remote)
    : model_(model), remote_(remote), style_(std::make_unique<StyleSetting>(settings)) {
  installViewStyle();
  // A click on one of the host's desktop notices opens the window.
  QObject::connect(&model_, &HostModel::openWindowRequested, [this] { openMainWindow(); });
  main.post([this] {
    model_.start();
    // Loads and prunes the history and trims the log, unless a view made it first.
    ConnectionHistory::shared();
    makeViews();
  });
  if (auto directory = settings.string("snapshot")) main.post([this, directory = *directory] { takeSnapshots(directory); });
}

HostApp::~HostApp() = default;

void HostApp::makeViews() {
  status_ = std::make_unique<ModelStatus>(model_);
  history_ = std::make_unique<HistoryFeed>(ConnectionHistory::shared());
  remoteStatus_ = std::make_unique<RemoteAccessStatus>(remote_);
  extra_ = std::make_unique<MenuBarExtra>(PanelSources{*status_, *history_, *remoteStatus_, *style_, Clock::system()});
  QObject::connect(extra_.get(), &MenuBarExtra::openWindowRequested, [this] { openMainWindow(); });
  // The application's quit: the stop handlers take the curtain down and end the process.
  QObject::connect(extra_.get(), &MenuBarExtra::quitRequested, [] { QCoreApplication::quit(); });

  windowModel_ = std::make_unique<ModelWindowAdapter>(model_);
  remoteControl_ = std::make_unique<RemoteControlAdapter>(remote_, Settings::shared());
  HostView::Ports ports;
  ports.model = windowModel_.get();
  ports.history = history_.get();
  ports.clearHistory = [] { ConnectionHistory::shared().setEntries({}); };
  ports.remote = remoteStatus_.get();
  ports.remoteControl = remoteControl_.get();
  ports.style = style_.get();
  ports.settings = &Settings::shared();
  ports.main = &MainThread::shared();
  ports.clock = &Clock::system();
  if (!loginItem_) loginItem_ = makeLoginItem();
  ports.loginItem = loginItem_.get();
  window_ = std::make_unique<MainWindow>(ports);
  // Opened at launch, without taking the keyboard from the desktop unless asked for before.
  window_->open(openWhenMade_);
}

void HostApp::openMainWindow() {
  if (window_) window_->open();
  else openWhenMade_ = true;
}

void HostApp::takeSnapshots(const std::string& directory) {
  QTimer::singleShot(3000, qApp, [this, directory] {
    if (!status_) makeViews();
    writeSnapshots(directory, findMainWindow(), [this] {
      return std::make_unique<MenuBarPanel>(PanelSources{*status_, *history_, *remoteStatus_, *style_, Clock::system()});
    });
  });
}

}  // namespace LH
