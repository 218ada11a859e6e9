/*
 * Keeps one host per settings folder and lets a second start bring the first one's window forward.
 * claim derives a base path, takes a non-blocking flock on its ".lock" file and, only while
 * holding it, replaces and binds the ".sock" socket. askToShow connects, writes the show request
 * and waits for the answer line; serve watches the listener on the Qt loop, and accept reads each
 * peer's request on a notifier of its own. The lock file stays open for the object's life, so the
 * lock lasts until destruction or the process ends.
 */
#include "app/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/Log.h"
#include "base/Paths.h"

namespace LH {
namespace {

// The request and answer are compared whole against one read; a request split over two reads is
// not recognised.
constexpr char showRequest[] = "show\n";
constexpr char showAnswer[] = "ok\n";

// FNV-1a: the same name for the same folder from every build of the program.
uint64_t nameHash(const std::string& text) {
  // The 64-bit FNV-1a offset basis and prime.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must also hold the terminating zero, so a path of sizeof sun_path bytes or more is
  // refused.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::filesystem::path SingleInstance::basePath() {
  char name[40];
  // "lumenhaven-" plus 16 hex digits and the terminating zero fit in 40.
  std::snprintf(name, sizeof name, "lumenhaven-%016llx",
                static_cast<unsigned long long>(nameHash(Paths::configDir().lexically_normal().string())));
  std::error_code ec;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute runtime folder that exists is used; otherwise the state folder, made if
  // needed.
  if (runtime && *runtime == '/' && std::filesystem::is_directory(runtime, ec))
    return std::filesystem::path(runtime) / name;
  std::filesystem::path state = Paths::stateDir();
  if (!Paths::ensureDir(state)) return {};
  return state / name;
}

std::unique_ptr<SingleInstance> SingleInstance::claim() {
  std::unique_ptr<SingleInstance> self(new SingleInstance);
  std::filesystem::path base = basePath();
  // Without a base path, state stays unknown and nothing is locked.
  if (base.empty()) return self;
  self->socketPath_ = base.string() + ".sock";
  int fd = ::open((base.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return self;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Only EWOULDBLOCK means another process holds the lock; any other failure leaves the state
    // unknown.
    if (errno == EWOULDBLOCK) self->state_ = Claim::second;
    ::close(fd);
    return self;
  }
  self->lockFd_ = fd;
  self->state_ = Claim::first;
  // Whatever is there was left by an earlier first start: the lock says none runs now.
  sockaddr_un address;
  // From here on, any failure leaves a first claim without a listener, which serve logs.
  if (!fillAddress(self->socketPath_, address)) return self;
  ::unlink(self->socketPath_.c_str());
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return self;
  // bind fails on an existing path, hence the unlink before it; chmod then limits the socket to
  // the user.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(self->socketPath_.c_str(), 0600) != 0 || listen(listener, 8) != 0) {
    ::close(listener);
    return self;
  }
  self->listenFd_ = listener;
  return self;
}

SingleInstance::~SingleInstance() {
  // The QPointer is null if the notifier is already gone, and deleting null does nothing.
  delete notifier_.data();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  // Closing the descriptor releases the flock.
  if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::askToShow(std::chrono::milliseconds timeout) const {
  sockaddr_un address;
  if (!fillAddress(socketPath_, address)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The milliseconds left before the deadline, at least 0, also used as poll's timeout.
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return int(std::max<long long>(ms, 0));
  };
  // Connection is retried every 50 ms until the deadline; once connected there is one exchange and
  // no retry.
  while (left() > 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // The first start may not have bound its socket yet.
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    bool answered = false;
    if (::send(fd, showRequest, sizeof showRequest - 1, MSG_NOSIGNAL) == ssize_t(sizeof showRequest - 1)) {
      std::string reply;
      pollfd readable{fd, POLLIN, 0};
      // Reads until a newline, end of stream, an error or the deadline; only an exact "ok\n"
      // counts as an answer.
      while (reply.find('\n') == std::string::npos && poll(&readable, 1, left()) == 1) {
        char buffer[16];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        reply.append(buffer, size_t(n));
      }
      answered = reply == showAnswer;
    }
    ::close(fd);
    return answered;
  }
  return false;
}

void SingleInstance::serve(std::function<void()> show) {
  if (listenFd_ < 0) {
    // Only a first claim expects to serve, so only it logs the missing socket.
    if (state_ == Claim::first)
      hostLog("二つ目の起動からの知らせを受け取れません（" + socketPath_.string() + " を作れません）");
    return;
  }
  show_ = std::move(show);
  // Parented to the application object, and the QPointer clears itself if that object deletes it
  // first.
  notifier_ = new QSocketNotifier(listenFd_, QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier_, &QSocketNotifier::activated, [this] { accept(); });
}

void SingleInstance::accept() {
  for (;;) {
    // The listener is non-blocking: the loop takes every waiting connection until accept4 fails.
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // The folder is the user's own already; a peer of another user is never served.
    ucred peer{};
    socklen_t size = sizeof peer;
    // Any connection whose peer credentials cannot be read or belong to another uid is closed
    // unread.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != getuid()) {
      ::close(fd);
      continue;
    }
    auto* reader = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(reader, &QSocketNotifier::activated, [this, reader, fd] {
      char buffer[16];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read with nothing yet keeps the notifier for the next wakeup.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n > 0 && std::string(buffer, size_t(n)) == showRequest) {
        hostLog("もう一度起動されたので、ウインドウを前に出します");
        if (show_) show_();
        (void)::send(fd, showAnswer, sizeof showAnswer - 1, MSG_NOSIGNAL);
      }
      // Any other outcome (request, other text, end, error) ends the connection; disabling first
      // stops further activations before the deferred delete.
      reader->setEnabled(false);
      reader->deleteLater();
      ::close(fd);
    });
  }
}

}  // namespace LH
