#pragma once
#include <csignal>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Settings.h"
#include "peers/QuicTestClient.h"
#include "support/TestSupport.h"

namespace LHTest {

// The real lumenhaven-host with a private home: HOME and the XDG folders in a temporary folder,
// settings.json written before it starts, a free UDP port. The peers' display and buses are
// inherited from the test's environment; its windows are drawn offscreen unless `extraEnv`
// names a QT_QPA_PLATFORM.
class HostProcess {
 public:
  // `settings` is merged over {"connectCode": code, "port": a free port}.
  explicit HostProcess(const LH::Json& settings = LH::Json::object(), std::vector<std::string> extraEnv = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  static constexpr const char* code = "246810";

  // Starts the program and waits for its listening line; the reason on failure.
  std::optional<std::string> start(const std::string& binary, std::chrono::milliseconds timeout);
#ifdef LH_HOST_BINARY
  std::optional<std::string> start(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return start(LH_HOST_BINARY, timeout);
  }
#endif
  // Starts the program and returns at once.
  void launch(const std::string& binary);
  // The program runs in this network namespace ("/proc/PID/ns/net"); call before starting it.
  void setNetworkNamespace(std::string path) { netns_ = std::move(path); }
#ifdef LH_HOST_BINARY
  void launch() { launch(LH_HOST_BINARY); }
#endif
  // The signal (SIGTERM unless said), then the exit status (0 for a clean exit, 128 + the signal
  // when one ended it); -1 when it had to be killed or was not running.
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20), int signal = SIGTERM);
  bool running();

  int pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path dataDir() const { return dir_ / "data" / "Lumenhaven"; }
  std::string log() const;   // host.log
  std::string output() const;  // standard output and error
  // Polls host.log until it holds `text`.
  bool waitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  LH::Json history() const;  // history.json's array, or null

  QuicTestClient::Options clientOptions(const std::string& address = "127.0.0.1") const;

 private:
  TempDir dir_;
  std::vector<std::string> env_;
  uint16_t port_ = 0;
  std::string fingerprint_;
  int pid_ = -1;
  std::string netns_;
};

// A hello as a phone sends it; `extra` is merged over the defaults. The defaults keep the shared
// X server alone: no curtain, the screen kept as it is after the session.
LH::Json helloJson(const std::string& code, const std::string& deviceName = "テスト端末",
                   const std::string& deviceId = "dev-1", const LH::Json& extra = LH::Json::object());

struct ClientSession {
  std::unique_ptr<QuicTestClient> client;
  LH::Json ack;  // the helloAck, or null when none came
  bool ok() const { return ack.is_object() && ack.value("ok", false); }
  std::string error() const { return ack.is_object() ? ack.value("error", "") : ""; }
  std::string token() const;  // from the grant
};

// Connects, sends the hello and waits for the helloAck (ack stays null when the host answered
// nothing or the connection could not be made; `failure` tells why). `source`: the local address
// to send from (each source has its own share of the host's waiting places).
ClientSession helloSession(const HostProcess& host, const LH::Json& hello, const std::string& address = "127.0.0.1",
                           std::string* failure = nullptr, const std::string& source = {});

}  // namespace LHTest
