#include "support/PrivateCoturn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "reachability/StunCodec.h"

namespace LHTest {
namespace {

// A UDP port on 127.0.0.1 that nobody holds now, low enough for the relay range above it.
uint16_t freePort() {
  // Ports are drawn from 20000–30000, so with the relay range up to 140 above, the highest port
  // used is at most 30140.
  std::random_device seed;
  std::uniform_int_distribution<int> pick(20000, 30000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto port = uint16_t(pick(seed));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful bind means the port is free right now. A failed `socket` gives fd -1, whose
    // bind fails, so that attempt just counts as taken.
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  // After 100 ports that are all held, 0 is returned, which `start` treats as failure.
  return 0;
}

}  // namespace

std::optional<std::string> PrivateCoturn::unavailable() {
  if (!run("command -v turnserver >/dev/null")) return "turnserver (coturn) is not installed";
  return std::nullopt;
}

PrivateCoturn::PrivateCoturn(std::string user, std::string secret, std::string realm)
    : user_(std::move(user)), secret_(std::move(secret)), realm_(std::move(realm)) {}

PrivateCoturn::~PrivateCoturn() { stop(); }

// Dropping the Process ends the server; with none running this does nothing.
void PrivateCoturn::stop() { server_.reset(); }

std::string PrivateCoturn::log() const { return readFile(dir_ / "turn.log"); }

bool PrivateCoturn::start(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Another process may take the port between the check and coturn's bind: try a few.
  for (int attempt = 0; attempt < 3 && std::chrono::steady_clock::now() < deadline; ++attempt) {
    // Ends the previous attempt's server, if any, before a new port is tried.
    stop();
    port_ = freePort();
    // `freePort` found nothing, so trying again would not help.
    if (port_ == 0) return false;
    // Example: port 25000 gives a listening port of 25000 and relays on 25100–25140.
    std::string p = std::to_string(port_);
    // Its chatter ("socket: Protocol not supported" ...) goes to the log file only.
    std::vector<std::string> argv{
        "sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", "turnserver", "-n", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        "--listening-port=" + p, "--min-port=" + std::to_string(port_ + 100),
        "--max-port=" + std::to_string(port_ + 140), "--lt-cred-mech", "--user=" + user_ + ":" + secret_,
        "--realm=" + realm_, "--allow-loopback-peers", "--userdb=" + (dir_ / "turndb").string(),
        "--pidfile=" + (dir_ / "turn.pid").string(), "--log-file=" + (dir_ / "turn.log").string(), "--simple-log"};
    // `sh -c` takes "turnserver" as $0 and the flags as $@, so it execs the server with every
    // argument unchanged and only its own output redirected; `extraFlags` go last, on each
    // attempt.
    argv.insert(argv.end(), extraFlags.begin(), extraFlags.end());
    server_ = std::make_unique<Process>(argv);
    // Each probe waits up to 200 ms. If the server exits, for example because the port was taken,
    // the loop ends and the next attempt picks a new port.
    while (std::chrono::steady_clock::now() < deadline && server_->running()) {
      if (answers(std::chrono::milliseconds(200))) return true;
    }
  }
  // Either all three attempts ended without an answer or the deadline passed.
  return false;
}

bool PrivateCoturn::answers(std::chrono::milliseconds timeout) const {
  // Each probe uses a fresh socket and a fresh transaction id.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  LH::Bytes id = LH::newTransactionId();
  LH::Bytes request = LH::STUN::bindingRequest(id);
  sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  bool answered = false;
  // `poll` returns 1 only when a datagram is waiting; a timeout or an error leaves `answered`
  // false.
  if (poll(&p, 1, int(timeout.count())) == 1) {
    uint8_t buffer[1500];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // The reply counts only if `parseResponse` accepts it against this probe's id; 1500 bytes
    // holds one datagram of typical Ethernet size.
    answered = n > 0 && LH::STUN::parseResponse(buffer, size_t(n), id).has_value();
  }
  close(fd);
  return answered;
}

}  // namespace LHTest
