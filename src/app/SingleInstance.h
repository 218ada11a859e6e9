#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <QPointer>
#include <QSocketNotifier>

namespace LH {

// One host per user: a lock (flock) on a file, and beside it a local socket through which a
// second start asks the running host to bring its window forward. Both live in
// $XDG_RUNTIME_DIR (else the state folder), named after the settings folder, so a host with
// settings of its own (a test's private home) is a user of its own.
class SingleInstance {
 public:
  enum class Claim {
    first,    // this process holds the lock and serves the socket
    second,   // another host holds it
    unknown,  // no lock could be taken (no folder to keep it in): this process runs all the same
  };

  // Takes the lock and, holding it, binds the socket; never waits.
  static std::unique_ptr<SingleInstance> claim();
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Claim state() const { return state_; }
  // For a second start: asks the running host to show its window and waits up to `timeout` for
  // its answer (it may still be starting). True when it answered.
  bool askToShow(std::chrono::milliseconds timeout) const;
  // For the first: `show` runs on the Qt loop for every request. Call once the QApplication exists.
  void serve(std::function<void()> show);

  // The folder and the base name (without ".lock" or ".sock") for the current environment.
  static std::filesystem::path basePath();

 private:
  SingleInstance() = default;
  void accept();

  Claim state_ = Claim::unknown;
  int lockFd_ = -1;
  int listenFd_ = -1;
  std::filesystem::path socketPath_;
  std::function<void()> show_;
  QPointer<QSocketNotifier> notifier_;
};

}  // namespace LH
