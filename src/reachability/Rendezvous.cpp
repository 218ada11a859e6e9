#include "reachability/Rendezvous.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "reachability/Curl.h"
#include "reachability/NetInfo.h"

namespace LH::Rendezvous {

namespace {

std::mutex gConfigLock;
Limits gLimits;
std::string gCAFile;

struct ParsedURL {
  CURLU* handle = nullptr;
  bool loopback = false;
};

bool isLoopbackHost(std::string host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  if (auto v4 = NetInfo::parseIPv4(host)) return (ntohl(v4->s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// The URL as libcurl will use it, when it is one we send to.
std::optional<ParsedURL> parseURL(const std::string& text) {
  ensureCurl();
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  ParsedURL parsed{url};
  auto fail = [&]() -> std::optional<ParsedURL> {
    curl_url_cleanup(url);
    return std::nullopt;
  };
  // libcurl is lenient about the slashes ("https:///lh/" would name the host "lh"): a URL here
  // has its scheme, exactly "//", and an authority.
  size_t colon = text.find("://");
  if (colon == std::string::npos || colon + 3 >= text.size() || text[colon + 3] == '/' || text[colon + 3] == '\\')
    return fail();
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return fail();
  auto scheme = part(url, CURLUPART_SCHEME);
  auto host = part(url, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return fail();
  // Credentials in the URL would add an Authorization header.
  if (part(url, CURLUPART_USER) || part(url, CURLUPART_PASSWORD)) return fail();
  parsed.loopback = isLoopbackHost(*host);
  if (*scheme == "https" || (*scheme == "http" && parsed.loopback)) return parsed;
  return fail();
}

}  // namespace

bool isAllowedURL(const std::string& url) {
  auto parsed = parseURL(url);
  if (!parsed) return false;
  curl_url_cleanup(parsed->handle);
  return true;
}

void setLimits(Limits limits) {
  std::lock_guard lock(gConfigLock);
  gLimits = limits;
}

Limits limits() {
  std::lock_guard lock(gConfigLock);
  return gLimits;
}

void setCAFile(std::string path) {
  std::lock_guard lock(gConfigLock);
  gCAFile = std::move(path);
}

namespace {

using Judged = std::function<void(std::variant<Json, Failure>)>;

// One request on the session; owned by the session's thread once added.
struct Transfer {
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  CallRef call;
  Judged judged;
  std::string reply;
  bool tooLarge = false;
  // Data seen so far (both ways, headers included) and when it last grew.
  std::chrono::milliseconds idleLimit{0};
  curl_off_t seen = -1;
  std::chrono::steady_clock::time_point lastData = std::chrono::steady_clock::now();

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    if (url) curl_url_cleanup(url);
  }
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  if (t->reply.size() + length > maxReplyBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->reply.append(data, length);
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->call->cancelled() ? 1 : 0;
}

// Whether an address of this host sits on an interface that is up and running.
bool addressUsable(const sockaddr* address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;  // nothing to judge by
  bool usable = false;
  for (ifaddrs* a = list; a && !usable; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != address->sa_family) continue;
    if ((a->ifa_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) continue;
    if (address->sa_family == AF_INET6)
      usable = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof(in6_addr)) == 0;
    else if (address->sa_family == AF_INET)
      usable = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
  }
  freeifaddrs(list);
  return usable;
}

std::optional<sockaddr_storage> socketAddress(const char* ip) {
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (auto a = NetInfo::parseIPv4(ip)) {
    v4->sin_addr = *a;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(9);
  } else if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(9);
  } else {
    return std::nullopt;
  }
  return out;
}

// Whether the system has a usable path to `destination`: a route, from an address on an interface
// that is up. (A TCP connect through a link that is down is not refused: it waits.) A connected
// UDP socket asks the routing table without sending anything.
bool pathUsable(const sockaddr* destination, socklen_t length) {
  int fd = socket(destination->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  bool usable = true;
  if (connect(fd, destination, length) != 0) {
    usable = errno != ENETUNREACH && errno != EHOSTUNREACH && errno != EADDRNOTAVAIL;
  } else {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0)
      usable = addressUsable(reinterpret_cast<sockaddr*>(&local));
  }
  close(fd);
  return usable;
}

// libcurl's socket for each address it tries; none where there is no path, so the request fails
// at once instead of waiting for a time-out.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  if (!pathUsable(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The one session of the protocol: a libcurl multi handle on a thread of its own. Its transfers
// share connections and never wait on each other; a cancel or a network change wakes it at once.
class Session {
 public:
  static Session& shared() {
    // Never destroyed: requests may be under way when the process ends.
    static Session* session = new Session;
    return *session;
  }

  void add(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(lock_);
      incoming_.push_back(std::move(transfer));
    }
    wake();
  }

  void wake() { curl_multi_wakeup(multi_); }

  // Link and address changes, so a request whose path went away fails at once.
  void watch(const std::shared_ptr<NetworkWatch>& network) {
    auto told = [this] {
      networkChanged_ = true;
      wake();
    };
    auto handle = network ? network->watchLinks(told) : nullptr;
    std::lock_guard lock(lock_);
    std::swap(watch_, handle);  // the earlier watch ends outside the lock
  }

 private:
  Session() {
    ensureCurl();
    multi_ = curl_multi_init();
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> arrived;
      {
        std::lock_guard lock(lock_);
        arrived.swap(incoming_);
      }
      for (auto& t : arrived) {
        CURL* easy = t->easy;
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
          finish(std::move(t), Failure::rendezvous(network));
          continue;
        }
        active_[easy] = std::move(t);
      }
      for (auto it = active_.begin(); it != active_.end();) {
        auto next = std::next(it);
        if (it->second->call->cancelled()) end(it, Failure::rendezvous(network));
        it = next;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = active_.find(message->easy_handle);
        if (it == active_.end()) continue;
        CURLcode code = message->data.result;
        Transfer& t = *it->second;
        if (code == CURLE_OK && !t.call->cancelled()) {
          end(it, judgeReply(t.reply));
        } else if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
          end(it, Failure::rendezvous(badReply));
        } else {
          end(it, Failure::rendezvous(network));
        }
      }
      auto wait = endSilent();
      curl_multi_poll(multi_, nullptr, 0, int(wait.count()), nullptr);
      if (networkChanged_.exchange(false)) networkChanged();
    }
  }

  // Ends the transfers that went without data for their idle limit (libcurl's low-speed check
  // averages over several seconds, so it would let silence run longer); returns how long the
  // session may sleep before the next of them is due.
  std::chrono::milliseconds endSilent() {
    using namespace std::chrono;
    auto now = steady_clock::now();
    milliseconds wait(1000);
    for (auto it = active_.begin(); it != active_.end();) {
      auto next = std::next(it);
      Transfer& t = *it->second;
      curl_off_t up = 0, down = 0;
      long headers = 0;
      curl_easy_getinfo(it->first, CURLINFO_SIZE_UPLOAD_T, &up);
      curl_easy_getinfo(it->first, CURLINFO_SIZE_DOWNLOAD_T, &down);
      curl_easy_getinfo(it->first, CURLINFO_HEADER_SIZE, &headers);
      curl_off_t seen = up + down + headers;
      if (seen != t.seen) t.seen = seen, t.lastData = now;
      auto left = duration_cast<milliseconds>(t.lastData + t.idleLimit - now);
      if (left <= milliseconds(0)) end(it, Failure::rendezvous(network));
      else wait = std::min(wait, left + milliseconds(1));
      it = next;
    }
    return wait;
  }

  void networkChanged() {
    for (auto it = active_.begin(); it != active_.end();) {
      auto next = std::next(it);
      if (!stillUsable(it->first)) end(it, Failure::rendezvous(network));
      it = next;
    }
  }

  // A connected transfer by its own address; one still connecting by its path to the server.
  static bool stillUsable(CURL* easy) {
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip && *ip) {
      auto local = socketAddress(ip);
      return !local || addressUsable(reinterpret_cast<sockaddr*>(&*local));
    }
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
      auto remote = socketAddress(ip);
      return !remote || pathUsable(reinterpret_cast<sockaddr*>(&*remote), sizeof *remote);
    }
    return true;
  }

  using Active = std::map<CURL*, std::unique_ptr<Transfer>>;
  void end(Active::iterator it, std::variant<Json, Failure> outcome) {
    curl_multi_remove_handle(multi_, it->first);
    auto t = std::move(it->second);
    active_.erase(it);
    finish(std::move(t), std::move(outcome));
  }

  static void finish(std::unique_ptr<Transfer> t, std::variant<Json, Failure> outcome) {
    Judged judged = std::move(t->judged);
    t.reset();
    try {
      judged(std::move(outcome));
    } catch (...) {
      // A failure to hand over (memory) must not end the session's thread.
    }
  }

  std::mutex lock_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  CURLM* multi_ = nullptr;
  std::shared_ptr<void> watch_;
  std::atomic<bool> networkChanged_{false};
  Active active_;  // the session's thread only
};

}  // namespace

void watchNetwork(const std::shared_ptr<NetworkWatch>& network) { Session::shared().watch(network); }

void Call::cancel() {
  if (!cancelled_.exchange(true)) Session::shared().wake();
}

namespace detail {

CallRef start(const std::string& urlText, const Json& body, Judged judged) {
  auto call = std::make_shared<Call>();
  auto parsed = parseURL(urlText);
  if (!parsed) {
    judged(Failure::rendezvous(badURL));
    return call;
  }
  auto t = std::make_unique<Transfer>();
  t->url = parsed->handle;
  t->call = call;
  t->judged = std::move(judged);
  auto encoded = encodeBody(body);
  if (auto* failure = std::get_if<Failure>(&encoded)) {
    Judged refuse = std::move(t->judged);
    refuse(std::move(*failure));
    return call;
  }
  const std::string& text = std::get<std::string>(encoded);

  Limits limits;
  std::string caFile;
  {
    std::lock_guard lock(gConfigLock);
    limits = gLimits;
    caFile = gCAFile;
  }
  if (caFile.empty()) caFile = Settings::shared().string(caFileSetting).value_or("");

  CURL* easy = t->easy = curl_easy_init();
  bool ok = easy != nullptr;
  auto set = [&](CURLoption option, auto value) {
    if (ok) ok = curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  // Only Content-Type is ours: libcurl's own Accept and Expect are switched off.
  for (const char* header : {"Content-Type: application/json", "Accept:", "Expect:"}) {
    curl_slist* grown = curl_slist_append(t->headers, header);
    if (!grown) ok = false;
    else t->headers = grown;
  }
  set(CURLOPT_CURLU, t->url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPHEADER, t->headers);
  set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(text.size()));
  set(CURLOPT_COPYPOSTFIELDS, text.c_str());
  set(CURLOPT_WRITEFUNCTION, &onData);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(maxReplyBytes));
  set(CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, t.get());
  set(CURLOPT_CONNECTTIMEOUT_MS, long(limits.idle.count()));
  t->idleLimit = limits.idle;
  set(CURLOPT_TIMEOUT_MS, long(limits.total.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) {
    set(CURLOPT_CAINFO, caFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // A loopback server is never reached through a proxy from the environment.
  if (parsed->loopback) set(CURLOPT_PROXY, "");
  if (!ok) {
    Judged refuse = std::move(t->judged);
    t.reset();
    refuse(Failure::rendezvous(network));
    return call;
  }
  Session::shared().add(std::move(t));
  return call;
}

}  // namespace detail

}  // namespace LH::Rendezvous
