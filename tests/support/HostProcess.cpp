/*
 * Runs the real host binary as a child process inside a private temporary home, and gives tests
 * the means to start, watch, stop and talk to it. The constructor writes settings.json and builds
 * the environment overrides. start() calls launch() to fork and exec, then polls host.log until
 * this run's listening line names the expected port and a certificate fingerprint. stop() signals
 * and reaps the child. clientOptions() and helloSession() reuse the port and fingerprint that
 * start() recorded, so before a successful start the pin is empty.
 */
#include "support/HostProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

namespace LHTest {
using namespace LH;

HostProcess::HostProcess(const Json& settings, std::vector<std::string> extraEnv) {
  // The free port is picked first so it can go into the defaults below; the settings may still
  // replace it.
  port_ = freeUdpPort();
  // Remote access stays off unless a test points it at its own rendezvous server.
  Json merged = {{"connectCode", code}, {"port", port_}, {"rendezvousURL", ""}};
  merged.update(settings);
  // port_ follows a numeric port from the settings, so start() checks the listening line against
  // it, e.g. {"port": 40000} makes start() expect 40000; a non-numeric port leaves port_ at the
  // free port.
  if (merged.contains("port") && merged["port"].is_number()) port_ = merged["port"].get<uint16_t>();
  // The folder matches the XDG_CONFIG_HOME given to the child below.
  std::filesystem::create_directories(dir_ / "config" / "Lumenhaven");
  writeFile(dir_ / "config" / "Lumenhaven" / "settings.json", merged.dump());
  env_ = {"HOME=" + dir_.path().string(),
          "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
          "XDG_DATA_HOME=" + (dir_ / "data").string(),
          "XDG_STATE_HOME=" + (dir_ / "state").string(),
          "XDG_CACHE_HOME=" + (dir_ / "cache").string()};
  // The main window stays off the shared X server (where other tests inject input and read the
  // screen) unless a test asks for it, e.g. for the X clipboard.
  bool platformGiven = false;
  // rfind with position 0 is a prefix test.
  for (auto& e : extraEnv) platformGiven |= e.rfind("QT_QPA_PLATFORM=", 0) == 0;
  if (!platformGiven) env_.push_back("QT_QPA_PLATFORM=offscreen");
  // These follow env_'s own entries; launch() lets every entry here win over the inherited
  // variable of the same name.
  for (auto& e : extraEnv) env_.push_back(std::move(e));
}

HostProcess::~HostProcess() {
  // A child still running when the object goes is stopped with the default SIGTERM path.
  if (pid_ > 0) stop();
}

std::optional<std::string> HostProcess::start(const std::string& binary, std::chrono::milliseconds timeout) {
  // The log is kept across runs: only the lines this run writes may say it listens.
  const auto logFile = dir_ / "state" / "Lumenhaven" / "host.log";
  std::error_code ec;
  // The size is taken before launching; any filesystem error sets ec and makes `from` 0, so the
  // whole log is searched.
  const auto before = std::filesystem::exists(logFile, ec) ? std::filesystem::file_size(logFile, ec) : 0;
  const size_t from = ec ? 0 : size_t(before);
  launch(binary);
  // Group 1 captures the port digits, group 2 a 64-character lowercase hex fingerprint.
  const std::regex listening("番号 ([0-9]+) で待ち受けています（証明書 ([0-9a-f]{64})）");
  std::smatch m;
  std::string text;
  bool found = waitUntil(
      [&] {
        std::string whole = log();
        // A log moved aside or replaced meanwhile holds this run's lines only.
        text = whole.size() >= from ? whole.substr(from) : whole;
        // An exited child also ends the wait, so a crashed host fails at once instead of after the
        // whole timeout.
        return std::regex_search(text, m, listening) || !running();
      },
      timeout, std::chrono::milliseconds(20));
  // After a failed search m is empty, which tells the exit case apart from a match.
  if (!found || m.empty())
    return std::string(running() ? "no listening line in time" : "the host exited") + "\nlog:\n" + text +
           "\noutput:\n" + output();
  if (std::stoi(m[1].str()) != port_) return "listening on " + m[1].str() + ", not " + std::to_string(port_);
  fingerprint_ = m[2].str();
  return std::nullopt;
}

void HostProcess::launch(const std::string& binary) {
  // Everything the child needs is made before fork: the test may have threads running.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The key keeps its '=', so "HOME=" does not match "HOMEDIR=…". An entry with no '=' gives an
    // empty key, which every entry of env_ starts with, so that entry is dropped.
    std::string key = kv.substr(0, kv.find('=') + 1);
    bool replaced = false;
    for (auto& mine : env_) replaced |= mine.rfind(key, 0) == 0;
    if (!replaced) environment.push_back(kv);
  }
  environment.insert(environment.end(), env_.begin(), env_.end());
  std::vector<char*> envp;
  // envp points into environment's strings, which stay alive until execve has copied them.
  for (auto& kv : environment) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  // O_TRUNC makes output() show this launch only. O_CLOEXEC keeps the original descriptor out of
  // the host, while the dup2 copies on 1 and 2 survive exec.
  int fd = open((dir_ / "output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The namespace file is opened in the parent as well; if it cannot be opened, netns is -1 and
  // the child exits with 126.
  int netns = netns_.empty() ? -1 : open(netns_.c_str(), O_RDONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    if (!netns_.empty() && (netns < 0 || setns(netns, CLONE_NEWNET) != 0)) _exit(126);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // execve does not search PATH, so `binary` must be a path to the file.
    execve(argv[0], argv, envp.data());
    // _exit keeps the forked copy from running the test's exit handlers.
    _exit(127);
  }
  if (fd >= 0) close(fd);
  if (netns >= 0) close(netns);
}

bool HostProcess::running() { return childRunning(pid_); }

int HostProcess::stop(std::chrono::milliseconds timeout, int signal) {
  // SIGTERM goes through the shared stopChild helper; other signals are sent and reaped here.
  if (signal == SIGTERM) return stopChild(pid_, timeout);
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout, std::chrono::milliseconds(10));
  if (!ended) {
    // The blocking waitpid after SIGKILL reaps the child, so no zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  // For example, a child ended by SIGINT (2) gives 130.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string HostProcess::log() const {
  auto file = dir_ / "state" / "Lumenhaven" / "host.log";
  return std::filesystem::exists(file) ? readFile(file) : std::string();
}

std::string HostProcess::output() const {
  auto file = dir_ / "output.txt";
  return std::filesystem::exists(file) ? readFile(file) : std::string();
}

bool HostProcess::waitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // The whole log is reread every 20 ms and searched from its start, so lines from earlier runs
  // count too.
  return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout, std::chrono::milliseconds(20));
}

Json HostProcess::history() const {
  auto file = dataDir() / "history.json";
  if (!std::filesystem::exists(file)) return nullptr;
  return Json::parse(readFile(file), nullptr, false);
}

QuicTestClient::Options HostProcess::clientOptions(const std::string& address) const {
  QuicTestClient::Options o;
  o.host = address;
  o.port = port_;
  o.pin = fingerprint_;
  return o;
}

Json helloJson(const std::string& code, const std::string& deviceName, const std::string& deviceId,
               const Json& extra) {
  // Top-level keys in `extra` replace these defaults, e.g. {"curtain": true}.
  Json hello = {{"version", 1},     {"code", code},       {"deviceName", deviceName},
                {"quality", 1},     {"screenLong", 1280}, {"screenShort", 800},
                {"curtain", false}, {"afterDisconnect", 2}, {"deviceId", deviceId}};
  hello.update(extra);
  return hello;
}

std::string ClientSession::token() const {
  // An ack without a grant, or a grant without a token, gives "".
  if (!ack.is_object() || !ack.contains("grant")) return "";
  return ack["grant"].value("token", "");
}

ClientSession helloSession(const HostProcess& host, const Json& hello, const std::string& address,
                           std::string* failure, const std::string& source) {
  ClientSession s;
  s.client = std::make_unique<QuicTestClient>();
  auto options = host.clientOptions(address);
  // Only the source is changed, so the host's port and pin stay as clientOptions() set them.
  options.source = source;
  if (auto error = s.client->connect(options)) {
    if (failure) *failure = "connect: " + *error;
    // The session keeps its client but has a null ack, so ok() is false.
    return s;
  }
  s.client->send(MessageType::hello, hello.dump());
  auto frame = s.client->waitFor(MessageType::helloAck, std::chrono::seconds(20));
  if (!frame) {
    if (failure) *failure = "no helloAck: " + s.client->closeReason();
    return s;
  }
  s.ack = Json::parse(frame->payload.begin(), frame->payload.end(), nullptr, false);
  return s;
}

}  // namespace LHTest
