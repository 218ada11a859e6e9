#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/Log.h"

// Until the session server stands, the host only opens its log and waits for a termination signal.
int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  // Blocked before any thread starts, so every thread inherits the mask and only the signalfd sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int fd = signalfd(-1, &signals, SFD_CLOEXEC);

  LH::hostLog("Lumenhaven を起動しました");
  signalfd_siginfo info{};
  while (read(fd, &info, sizeof info) < 0) {
  }
  LH::hostLog("終了します");
  LH::Log::flush();
  _exit(0);
}
