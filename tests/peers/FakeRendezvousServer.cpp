#include "FakeRendezvousServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/Crypto.h"
#include "support/TestSupport.h"

namespace LHTest {

namespace {

void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

std::string exportPem(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{nullptr, 0};
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "certificate export");
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

std::string exportPem(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{nullptr, 0};
  check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "key export");
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

gnutls_x509_privkey_t newKey() {
  gnutls_x509_privkey_t key = nullptr;
  check(gnutls_x509_privkey_init(&key), "key");
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generation");
  return key;
}

// A certificate for `key`, signed by issuer (itself when none).
gnutls_x509_crt_t newCertificate(gnutls_x509_privkey_t key, const std::string& name, bool ca, time_t from,
                                 time_t until, const std::vector<std::string>& names, gnutls_x509_crt_t issuer,
                                 gnutls_x509_privkey_t issuerKey) {
  gnutls_x509_crt_t crt = nullptr;
  check(gnutls_x509_crt_init(&crt), "certificate");
  LH::Bytes serial = LH::Crypto::randomBytes(12);
  serial[0] = (serial[0] & 0x7f) | 0x01;
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, serial.data(), serial.size()), "serial");
  check(gnutls_x509_crt_set_activation_time(crt, from), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, until), "expiration");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), name.size()), "name");
  check(gnutls_x509_crt_set_key(crt, key), "key");
  check(gnutls_x509_crt_set_basic_constraints(crt, ca ? 1 : 0, -1), "constraints");
  if (ca) {
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "usage");
  } else {
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "usage");
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  }
  unsigned char id[64];
  size_t idSize = sizeof id;
  check(gnutls_x509_crt_get_key_id(crt, 0, id, &idSize), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt, id, idSize), "subject key id");
  for (const auto& n : names) {
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, n.c_str(), &v4) == 1)
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, &v4, 4, GNUTLS_FSAN_APPEND), "san");
    else if (inet_pton(AF_INET6, n.c_str(), &v6) == 1)
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, &v6, 16, GNUTLS_FSAN_APPEND), "san");
    else
      check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, n.data(), n.size(), GNUTLS_FSAN_APPEND),
            "san");
  }
  if (issuer) {
    unsigned char issuerId[64];
    size_t issuerIdSize = sizeof issuerId;
    unsigned critical = 0;
    check(gnutls_x509_crt_get_subject_key_id(issuer, issuerId, &issuerIdSize, &critical), "issuer key id");
    check(gnutls_x509_crt_set_authority_key_id(crt, issuerId, issuerIdSize), "authority key id");
  }
  check(gnutls_x509_crt_sign2(crt, issuer ? issuer : crt, issuer ? issuerKey : key, GNUTLS_DIG_SHA256, 0), "sign");
  return crt;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> FakeRendezvousServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

LH::Json FakeRendezvousServer::Request::json() const { return LH::Json::parse(body, nullptr, false); }

std::string FakeRendezvousServer::Request::action() const {
  LH::Json j = json();
  if (!j.is_object()) return {};
  auto it = j.find("action");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FakeRendezvousServer::Reply FakeRendezvousServer::Reply::json(const LH::Json& body, int status) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

FakeRendezvousServer::Reply FakeRendezvousServer::Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FakeRendezvousServer::Reply FakeRendezvousServer::Reply::hold() {
  Reply r;
  r.held = true;
  return r;
}

class FakeRendezvousServer::Impl {
 public:
  explicit Impl(Options options) : options_(options) {
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (options_.tls) makeCredentials();
    listen();
    fallback_["poll"] = Reply::hold();
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    stop();
    close(wake_[0]);
    close(wake_[1]);
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
  }

  void stop() {
    {
      std::lock_guard lock(lock_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    (void)!write(wake_[1], "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(lock_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    for (int fd : listeners_) close(fd);
    listeners_.clear();
  }

  Options options_;
  uint16_t port_ = 0;
  bool ipv6_ = false;
  TempDir dir_;
  std::filesystem::path caFile_;

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<Reply>> scripted_;
  std::map<std::string, Reply> fallback_;
  std::deque<std::shared_ptr<std::optional<Reply>>> held_;
  std::vector<Request> requests_;
  int connections_ = 0;

 private:
  void makeCredentials() {
    time_t now = time(nullptr);
    gnutls_x509_privkey_t caKey = newKey();
    gnutls_x509_crt_t ca = newCertificate(caKey, "Lumenhaven test CA", true, now - 3600, now + 86400, {}, nullptr, nullptr);
    caFile_ = dir_ / "ca.pem";
    writeFile(caFile_, exportPem(ca));

    gnutls_x509_privkey_t key = newKey();
    std::vector<std::string> names{"127.0.0.1", "::1", "localhost"};
    time_t from = now - 3600, until = now + 86400;
    gnutls_x509_crt_t issuer = ca;
    switch (options_.certificate) {
      case Certificate::trusted: break;
      case Certificate::selfSigned: issuer = nullptr; break;
      case Certificate::wrongName: names = {"rendezvous.invalid"}; break;
      case Certificate::expired: from = now - 3 * 86400, until = now - 86400; break;
    }
    gnutls_x509_crt_t leaf = newCertificate(key, "Lumenhaven test rendezvous", false, from, until, names, issuer,
                                            issuer ? caKey : nullptr);
    std::string certPem = exportPem(leaf), keyPem = exportPem(key);
    gnutls_x509_crt_deinit(leaf);
    gnutls_x509_privkey_deinit(key);
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(caKey);

    check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(certPem.data()), unsigned(certPem.size())};
    gnutls_datum_t pkey{reinterpret_cast<unsigned char*>(keyPem.data()), unsigned(keyPem.size())};
    check(gnutls_certificate_set_x509_key_mem2(credentials_, &cert, &pkey, GNUTLS_X509_FMT_PEM, nullptr, 0), "key pair");
  }

  static int bindListener(int family, uint16_t port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rv;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rv = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rv = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rv != 0 || ::listen(fd, 64) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // One port on both loopback addresses; IPv6 only when this machine has ::1.
  void listen() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      int v4 = bindListener(AF_INET, 0);
      if (v4 < 0) throw std::runtime_error("listen on 127.0.0.1");
      sockaddr_in a{};
      socklen_t size = sizeof a;
      getsockname(v4, reinterpret_cast<sockaddr*>(&a), &size);
      uint16_t port = ntohs(a.sin_port);
      int v6 = bindListener(AF_INET6, port);
      if (v6 < 0 && errno == EADDRINUSE) {
        close(v4);
        continue;
      }
      port_ = port;
      listeners_.push_back(v4);
      if (v6 >= 0) listeners_.push_back(v6), ipv6_ = true;
      return;
    }
    throw std::runtime_error("no port free on both loopback addresses");
  }

  void acceptLoop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(lock_);
        if (stopping_) {
          close(fd);
          return;
        }
        int id = ++connections_;
        open_.push_back(fd);
        workers_.emplace_back([this, fd, id] { serve(fd, id); });
      }
    }
  }

  // Reads and writes through TLS or the plain socket.
  struct Link {
    int fd;
    gnutls_session_t tls = nullptr;
    ssize_t read(char* data, size_t size) {
      if (!tls) return recv(fd, data, size, 0);
      ssize_t n;
      do n = gnutls_record_recv(tls, data, size);
      while (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED);
      return n;
    }
    bool write(const std::string& data) {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = tls ? gnutls_record_send(tls, data.data() + done, data.size() - done)
                        : send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) return false;
        done += size_t(n);
      }
      return true;
    }
  };

  void serve(int fd, int id) {
    Link link{fd};
    if (options_.tls) {
      gnutls_init(&link.tls, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
      gnutls_set_default_priority(link.tls);
      gnutls_credentials_set(link.tls, GNUTLS_CRD_CERTIFICATE, credentials_);
      gnutls_transport_set_int(link.tls, fd);
      int rv;
      do rv = gnutls_handshake(link.tls);
      while (rv < 0 && !gnutls_error_is_fatal(rv));
      if (rv == 0) conversation(link, id);
      gnutls_deinit(link.tls);
    } else {
      conversation(link, id);
    }
    std::lock_guard lock(lock_);
    std::erase(open_, fd);
    close(fd);
  }

  // Requests in turn on one kept-alive connection.
  void conversation(Link& link, int id) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > 65536) return;
        ssize_t n = link.read(chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, size_t(n));
      }
      Request request;
      request.connection = id;
      std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string line = head.substr(0, lineEnd);
      size_t s1 = line.find(' '), s2 = line.rfind(' ');
      if (s1 == std::string::npos || s2 <= s1) return;
      request.method = line.substr(0, s1);
      request.target = line.substr(s1 + 1, s2 - s1 - 1);
      size_t length = 0;
      while (lineEnd != std::string::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string h = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string value = h.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        request.headers.emplace_back(h.substr(0, colon), value);
        if (iequals(h.substr(0, colon), "content-length")) length = std::strtoul(value.c_str(), nullptr, 10);
      }
      while (buffer.size() < length) {
        ssize_t n = link.read(chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, size_t(n));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      std::optional<Reply> reply = answer(request, link.fd);
      if (!reply) return;
      std::string out = "HTTP/1.1 " + std::to_string(reply->status) + " " + reason(reply->status) + "\r\n";
      for (const auto& [name, value] : reply->headers) out += name + ": " + value + "\r\n";
      out += reply->withoutLength ? "Connection: close\r\n" : "Content-Length: " + std::to_string(reply->body.size()) + "\r\n";
      out += "\r\n" + reply->body;
      if (!link.write(out) || reply->withoutLength) {
        if (link.tls) gnutls_bye(link.tls, GNUTLS_SHUT_WR);
        return;
      }
    }
  }

  static bool peerGone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }

  // Records the request and picks its reply. A held one waits here, and leaves the held list when
  // its client goes away, so release() reaches a client that still waits. Nothing once stopping.
  std::optional<Reply> answer(const Request& request, int fd) {
    std::unique_lock lock(lock_);
    requests_.push_back(request);
    std::string action = request.action();
    Reply reply;
    auto& queue = scripted_[action];
    if (!queue.empty()) {
      reply = std::move(queue.front());
      queue.pop_front();
    } else if (auto it = fallback_.find(action); it != fallback_.end()) {
      reply = it->second;
    } else {
      reply = Reply::json({{"ok", true}});
    }
    changed_.notify_all();
    if (!reply.held) return reply;
    auto slot = std::make_shared<std::optional<Reply>>();
    held_.push_back(slot);
    changed_.notify_all();
    while (!stopping_ && !slot->has_value()) {
      if (changed_.wait_for(lock, std::chrono::milliseconds(20)) == std::cv_status::timeout && peerGone(fd)) {
        std::erase(held_, slot);
        changed_.notify_all();
        break;
      }
    }
    if (!slot->has_value()) return std::nullopt;
    return std::move(**slot);
  }

  gnutls_certificate_credentials_t credentials_ = nullptr;
  int wake_[2] = {-1, -1};
  std::vector<int> listeners_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  bool stopping_ = false;
};

FakeRendezvousServer::FakeRendezvousServer() : FakeRendezvousServer(Options{}) {}
FakeRendezvousServer::FakeRendezvousServer(Options options) : impl_(std::make_shared<Impl>(options)) {}
FakeRendezvousServer::~FakeRendezvousServer() { impl_->stop(); }

uint16_t FakeRendezvousServer::port() const { return impl_->port_; }
bool FakeRendezvousServer::hasIPv6() const { return impl_->ipv6_; }

std::string FakeRendezvousServer::url(bool ipv6, const std::string& path) const {
  return std::string(impl_->options_.tls ? "https" : "http") + "://" + (ipv6 ? "[::1]" : "127.0.0.1") + ":" +
         std::to_string(impl_->port_) + path;
}

const std::filesystem::path& FakeRendezvousServer::caFile() const { return impl_->caFile_; }

void FakeRendezvousServer::script(const std::string& action, Reply reply) {
  std::lock_guard lock(impl_->lock_);
  impl_->scripted_[action].push_back(std::move(reply));
}

void FakeRendezvousServer::setFallback(const std::string& action, Reply reply) {
  std::lock_guard lock(impl_->lock_);
  impl_->fallback_[action] = std::move(reply);
}

bool FakeRendezvousServer::release(Reply reply) {
  std::lock_guard lock(impl_->lock_);
  if (impl_->held_.empty()) return false;
  *impl_->held_.front() = std::move(reply);
  impl_->held_.pop_front();
  impl_->changed_.notify_all();
  return true;
}

size_t FakeRendezvousServer::heldCount() const {
  std::lock_guard lock(impl_->lock_);
  return impl_->held_.size();
}

bool FakeRendezvousServer::waitHeld(size_t count, Ms timeout) const {
  std::unique_lock lock(impl_->lock_);
  return impl_->changed_.wait_for(lock, timeout, [&] { return impl_->held_.size() >= count; });
}

std::vector<FakeRendezvousServer::Request> FakeRendezvousServer::requests() const {
  std::lock_guard lock(impl_->lock_);
  return impl_->requests_;
}

bool FakeRendezvousServer::waitRequests(size_t count, Ms timeout) const {
  std::unique_lock lock(impl_->lock_);
  return impl_->changed_.wait_for(lock, timeout, [&] { return impl_->requests_.size() >= count; });
}

int FakeRendezvousServer::connections() const {
  std::lock_guard lock(impl_->lock_);
  return impl_->connections_;
}

void FakeRendezvousServer::stop() { impl_->stop(); }

}  // namespace LHTest
