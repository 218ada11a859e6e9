/*
 * Builds a small network lab of three network namespaces, router, LAN and WAN, each held open by a
 * child that does nothing, joins them with veth pairs, and gives the router forwarding, nftables
 * rules and a miniupnpd gateway so tests can exercise UPnP port mapping. Shell commands enter a
 * namespace through nsenter (run), in-process code through setns on a fresh thread (inside), and
 * started programs through setns in the forked child (start). Callers check unavailable(), then
 * build(), then startGateway(); lease() parses the gateway's lease file. NetNamespace offers a
 * single holder with the same run and inside.
 */
#include "support/UpnpLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace LHTest {
namespace {

// Single-quotes for sh, with each quote turned into '\'' so it survives: e.g. it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A child that only holds a fresh network namespace open; it dies with the test process.
int makeHolder() {
  // The child writes one byte to say whether unshare worked; the parent blocks on it, so a
  // returned pid always has its namespace.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The holder dies with the test process; the getppid check covers a parent that died before
    // prctl took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    if (write(ready[1], &ok, 1) != 1 || !ok) _exit(1);
    // The namespace lives as long as this process, reachable through /proc/PID/ns/net.
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  ssize_t n = pid > 0 ? read(ready[0], &ok, 1) : -1;
  close(ready[0]);
  // A child that reported failure or closed the pipe without a byte is stopped before -1 is
  // returned.
  if (pid > 0 && (n != 1 || !ok)) {
    int child = pid;
    stopChild(child);
    return -1;
  }
  return pid;
}

std::string nsPath(int holder) { return "/proc/" + std::to_string(holder) + "/ns/net"; }

std::optional<std::string> runIn(int holder, const std::string& command) {
  // The system folders are appended to PATH because ip, nft and sysctl often live there.
  return LHTest::run("nsenter --net=" + nsPath(holder) + " sh -c " +
                     quoted("PATH=\"$PATH:/usr/sbin:/sbin\"; " + command));
}

void runInside(int holder, const std::function<void()>& f) {
  std::exception_ptr error;
  // setns moves only the calling thread, so a throwaway thread enters the namespace and the test's
  // thread never changes; an exception from f or the entry is carried back and rethrown after the
  // join.
  std::thread worker([&] {
    int ns = open(nsPath(holder).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    try {
      if (!entered) throw std::runtime_error("cannot enter the network namespace");
      f();
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
}

// Forwarding drops by default except replies and LAN-to-WAN traffic, then jumps to the empty
// chains that miniupnpd fills with its mappings; WAN-bound traffic is masqueraded. The interface
// and chain names must match those in build() and the gateway's config.
const char* const routerRules = R"(table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "rlan0" oifname "rwan0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
}
table inet nat {
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "rwan0" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";

}  // namespace

std::optional<std::string> UpnpLab::unavailable() {
  if (!LHTest::run("unshare --net true 2>/dev/null") || !LHTest::run("command -v nsenter >/dev/null"))
    return "cannot make network namespaces here (needs root, unshare and nsenter)";
  return std::nullopt;
}

UpnpLab::UpnpLab() = default;

UpnpLab::~UpnpLab() {
  // The gateway is stopped before the holders, while its namespace still exists.
  gateway_.reset();
  for (int& pid : holders_) stopChild(pid);
}

std::optional<std::string> UpnpLab::build() {
  for (int& pid : holders_) {
    pid = makeHolder();
    // Holders made before a failure stay recorded and are stopped by the destructor.
    if (pid <= 0) return "cannot make a network namespace";
  }
  writeFile(dir_ / "router.nft", routerRules);
  const std::string lan = std::to_string(holder(Side::lan)), wan = std::to_string(holder(Side::wan));
  const std::string routerLan = routerLanIP, external = externalIP, lanHost = lanIP, wanPeer = wanIP;
  // No duplicate address detection: links would otherwise keep changing (their IPv6 link-local
  // addresses leave the tentative state) seconds after the lab is built.
  const char* const noDad = "sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0";
  // Order matters: each veth pair is made in the router with its peer moved into the LAN or WAN
  // namespace by holder pid, addresses come before links go up, and the LAN's default route needs
  // lan0 up with its address.
  const std::pair<Side, std::string> steps[] = {
      {Side::router, noDad},
      {Side::lan, noDad},
      {Side::wan, noDad},
      {Side::router, "ip link add rlan0 type veth peer name lan0 netns " + lan},
      {Side::router, "ip link add rwan0 type veth peer name wan0 netns " + wan},
      {Side::router, "ip addr add " + routerLan + "/24 dev rlan0 && ip addr add " + external + "/24 dev rwan0"},
      {Side::router, "ip link set lo up && ip link set rlan0 up && ip link set rwan0 up"},
      {Side::router, "echo 1 > /proc/sys/net/ipv4/ip_forward && nft -f " + (dir_ / "router.nft").string()},
      {Side::lan, "ip addr add " + lanHost + "/24 dev lan0 && ip link set lo up && ip link set lan0 up"},
      {Side::lan, "ip route add default via " + routerLan},
      {Side::wan, "ip addr add " + wanPeer + "/24 dev wan0 && ip link set lo up && ip link set wan0 up"},
  };
  for (const auto& [side, command] : steps) {
    auto errors = dir_ / "build.err";
    // Each command's standard error goes to build.err, whose text is returned with the command
    // that failed.
    if (!run(side, "{ " + command + "; } 2>" + errors.string()))
      return "lab set-up failed: " + command + ": " + readFile(errors);
  }
  // Settled when every link has carrier and its link-local address (carrier changes are applied
  // by the kernel up to a second late).
  const std::pair<Side, int> links[] = {{Side::router, 2}, {Side::lan, 1}, {Side::wan, 1}};
  bool settled = waitUntil(
      [&] {
        for (const auto& [side, count] : links) {
          auto found = run(side, "ip -6 -o addr show scope link | grep -v tentative | wc -l");
          // An empty or failing count means not settled yet, and polling goes on for up to 10
          // seconds.
          if (!found || std::stoi(*found) != count) return false;
        }
        return true;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
  if (!settled) return std::string("lab links never came up");
  return std::nullopt;
}

std::optional<std::string> UpnpLab::startGateway(std::chrono::milliseconds timeout) {
  auto conf = dir_ / "miniupnpd.conf";
  // Secure mode: each machine may map ports to itself only.
  std::string config = R"(ext_ifname=rwan0
listening_ip=rlan0
enable_upnp=yes
enable_natpmp=no
secure_mode=yes
upnp_table_name=filter
upnp_nat_table_name=nat
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
uuid=6f1c1d5e-3c55-4a7e-9d0e-5a1b2c3d4e5f
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";
  // The lease file sits in the lab folder, where leases() and lease() read it.
  config += "lease_file=" + (dir_ / "leases").string() + "\n";
  config += "ext_ip=" + std::string(externalIP) + "\nhttp_port=" + std::to_string(gatewayHttpPort) + "\n";
  writeFile(conf, config);
  // miniupnpd runs in the router namespace with its output in miniupnpd.log, which each failure
  // message below quotes.
  gateway_ = start(Side::router, {"miniupnpd", "-f", conf.string(), "-d", "-P", (dir_ / "miniupnpd.pid").string()}, {},
                   (dir_ / "miniupnpd.log").string());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each search waits up to 200 ms, so the loop ends on an exit, an answer, or the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!gateway_->running()) return "miniupnpd ended: " + gatewayLog();
    if (gatewayAnswers(std::chrono::milliseconds(200))) return std::nullopt;
  }
  return "miniupnpd never answered a search: " + gatewayLog();
}

void UpnpLab::stopGateway() { gateway_.reset(); }

std::string UpnpLab::gatewayLog() const { return readFile(dir_ / "miniupnpd.log"); }

std::string UpnpLab::leases() const {
  auto file = dir_ / "leases";
  return std::filesystem::exists(file) ? readFile(file) : std::string();
}

std::optional<UpnpLab::Lease> UpnpLab::lease(uint16_t externalPort, const std::string& protocol) const {
  // PROTOCOL:EXTERNAL PORT:INTERNAL ADDRESS:INTERNAL PORT:EXPIRY:DESCRIPTION
  std::string text = leases();
  // Each line splits at its first five colons; the rest, colons included, is the description, e.g.
  // "TCP:4000:host:4000:0:a:b" gives description "a:b".
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    std::string line = text.substr(start, end - start);
    for (size_t from = 0, colon; fields.size() < 5; from = colon + 1) {
      colon = line.find(':', from);
      if (colon == std::string::npos) break;
      fields.push_back(line.substr(from, colon - from));
      if (fields.size() == 5) fields.push_back(line.substr(colon + 1));
    }
    // Six fields exist only when five colons were found; other protocols and ports are skipped.
    if (fields.size() != 6 || fields[0] != protocol || fields[1] != std::to_string(externalPort)) continue;
    try {
      // A non-numeric port or expiry makes stoi or stoll throw, which ends the search with nullopt
      // instead of trying later lines.
      return Lease{fields[0], externalPort, fields[2], uint16_t(std::stoi(fields[3])), std::stoll(fields[4]), fields[5]};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Sends an SSDP search for an Internet gateway from the LAN namespace to the multicast group; only
// a reply that holds a LOCATION header counts.
bool UpnpLab::gatewayAnswers(std::chrono::milliseconds wait) const {
  bool answered = false;
  inside(Side::lan, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
        "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
    sendto(fd, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // One reply is read; a timeout or a poll error leaves answered false.
    if (poll(&p, 1, int(wait.count())) == 1) {
      char buffer[2048];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      answered = n > 0 && std::string(buffer, size_t(n)).find("LOCATION:") != std::string::npos;
    }
    close(fd);
  });
  return answered;
}

std::string UpnpLab::enter(Side side) const { return "nsenter --net=" + path(side); }

std::string UpnpLab::path(Side side) const { return nsPath(holder(side)); }

std::optional<std::string> UpnpLab::run(Side side, const std::string& command) const {
  return runIn(holder(side), command);
}

std::unique_ptr<UpnpLab::Program> UpnpLab::start(Side side, const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env, const std::string& output) const {
  if (argv.empty()) throw std::invalid_argument("UpnpLab::start without a program");
  // Opened before fork; when it fails no child is made and the Program gets pid -1.
  int ns = open(("/proc/" + std::to_string(holder(side)) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  int out = output.empty() ? -1 : open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Everything the child needs is made before fork: the parent has threads. Of two equal names
  // the first wins: the caller's, then a PATH that holds the system programs.
  std::vector<std::string> environment = env;
  const char* path = getenv("PATH");
  environment.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin");
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = ns < 0 ? -1 : fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A dead parent or a failed namespace switch ends the child with 127, as a failed exec does.
    if (getppid() != parent || setns(ns, CLONE_NEWNET) != 0) _exit(127);
    if (out >= 0) {
      // Both standard output and standard error are appended to the output file.
      dup2(out, 1);
      dup2(out, 2);
    }
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The child holds its own copies, so the parent closes its descriptors whether or not the fork
  // worked.
  if (ns >= 0) close(ns);
  if (out >= 0) close(out);
  return std::make_unique<Program>(pid);
}

void UpnpLab::inside(Side side, const std::function<void()>& f) const { runInside(holder(side), f); }

NetNamespace::NetNamespace() : holder_(makeHolder()) {}

// The holder is stopped, and with it the namespace, when the object goes.
NetNamespace::~NetNamespace() { stopChild(holder_); }

std::string NetNamespace::path() const { return nsPath(holder_); }

std::optional<std::string> NetNamespace::run(const std::string& command) const { return runIn(holder_, command); }

void NetNamespace::inside(const std::function<void()>& f) const { runInside(holder_, f); }

}  // namespace LHTest
