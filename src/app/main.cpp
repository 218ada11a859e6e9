#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/HostApp.h"
#include "app/QtMainThread.h"
#include "app/SessionEnvironment.h"
#include "app/SingleInstance.h"
#include "base/MainThread.h"
#include "platform/SecretStore.h"
#include "platform/linux/x11/X11Connection.h"

using namespace LH;

int main(int argc, char** argv) {
  if (auto status = runServerKeeper(argc, argv)) return *status;
  // Blocked before Qt starts any thread, so every thread inherits the mask and only the
  // signalfd on the main loop sees them (also one that arrives during start-up).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // glibc gives each thread that allocates an arena of its own and rarely hands their free
  // pages back: with capture, encoder and queue threads that kept tens of MiB idle between
  // sessions. Two arenas are enough for the few threads that allocate much.
  mallopt(M_ARENA_MAX, 2);
  // Without an X display the host still serves (it reports that it cannot capture).
  const char* display = std::getenv("DISPLAY");
  if ((!display || !*display) && !std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

  prepareSessionEnvironment();

  // One host per user: a second start brings the first one's window forward and ends.
  auto instance = SingleInstance::claim();
  if (instance->state() == SingleInstance::Claim::second) {
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    if (instance->askToShow(std::chrono::seconds(10))) {
      std::fprintf(stderr, "Lumenhaven Host はもう動いています。そのウインドウを前に出しました。\n");
      return 0;
    }
    std::fprintf(stderr, "Lumenhaven Host はもう動いていますが、答えがありません。\n");
    return 1;
  }

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  MainThread::install(std::make_shared<QtMainThread>());
  SecretStore::install(makeSystemSecretStore());

  HostApp host;
  instance->serve([&host] { host.openMainWindow(); });
  return app.exec();
}
