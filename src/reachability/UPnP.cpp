/*
 * Implements the UPnP client. The blocking SSDP multicast search and the libcurl HTTP requests run
 * on the worker pool through offMain, and their results come back on the main thread only while
 * the client's State still exists. openPort uses the cached Control or calls discover first.
 * discover searches for a gateway, fetches its description and picks a WAN connection service.
 * openPort then sends AddPortMapping and GetExternalIPAddress through soap. State holds the cached
 * Control and a generation counter, so forgetControl takes effect even while a search is still
 * running.
 */
#include "reachability/UPnP.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/Log.h"
#include "base/SerialQueue.h"
#include "base/Unicode.h"
#include "reachability/Curl.h"
#include "reachability/NetInfo.h"
#include "reachability/Trim.h"

namespace LH {

struct UPnP::State {
  // The control URL that openPort reuses; empty until a discover succeeds, and again after
  // forgetControl.
  std::optional<Control> control;
  // Raised by forgetControl: a search begun before it stores nothing.
  uint64_t generation = 0;
};

namespace {

// Both device versions are searched for, one datagram each, and the first acceptable reply wins.
constexpr std::array<const char*, 2> searchTargets{"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                                   "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
// Listed in order of preference: controlIn tries them in this order, whatever their order in the
// description.
constexpr std::array<const char*, 3> preferredServices{"urn:schemas-upnp-org:service:WANIPConnection:2",
                                                       "urn:schemas-upnp-org:service:WANIPConnection:1",
                                                       "urn:schemas-upnp-org:service:WANPPPConnection:1"};

// Runs `work` on the worker pool and hands its result to `then` on the main thread, unless the
// client that asked is gone by then.
template <class R>
void offMain(const std::shared_ptr<MainThread>& main, std::weak_ptr<void> alive, std::function<R()> work,
             std::function<void(R)> then) {
  // The work itself runs even if the client is already gone; only the main-thread continuation is
  // skipped.
  runDetached([main, alive = std::move(alive), work = std::move(work), then = std::move(then)]() mutable {
    R result = work();
    main->post([alive = std::move(alive), then = std::move(then), result = std::move(result)]() mutable {
      // The callers pass state_ as `alive`. Their `then` callbacks capture `this` and depend on
      // this check to never run after the client is destroyed.
      if (alive.lock()) then(std::move(result));
    });
  });
}

struct HttpResult {
  bool complete = false;  // the whole response arrived within the limits
  long status = 0;        // 0 when no HTTP response came
  std::string body;
};

// This is curl's write callback. Returning fewer bytes than offered makes curl abort the transfer
// with an error, so complete stays false. This check caps the body at maxBody even when the server
// announced no size.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > UPnP::maxBody) return 0;  // ends the transfer with an error
  body->append(data, n);
  return n;
}

// Plain HTTP only, no redirects, no proxy, at most 64 KiB of body, at most 4 s. Blocking.
HttpResult httpRequest(const std::string& url, const std::string* post, const std::vector<std::string>& headers) {
  HttpResult result;
  // c_str would cut the URL at an embedded NUL, so such a URL is refused outright.
  if (url.find('\0') != std::string::npos) return result;
  ensureCurl();
  CURL* curl = curl_easy_init();
  if (!curl) return result;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only http is allowed, so the request cannot go out over https, file or any other scheme.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The gateway is on the local network: a proxy from the environment must not see the request.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(UPnP::httpTimeout * 1000));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(UPnP::maxBody));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  // The body collects into result.body, and collect rejects the data once that total would pass
  // maxBody.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post->size()));
  }
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  CURLcode code = curl_easy_perform(curl);
  // The status stays 0 when no response header arrived, which soap reads as "not answered". A
  // non-zero status can come with complete false when the body was cut off.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.complete = code == CURLE_OK;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

// `relative` read against `base`; nothing when either is no URL.
std::optional<std::string> resolve(std::string_view base, std::string_view relative) {
  // A NUL byte would cut the string passed to curl, so such input yields nothing.
  if (base.find('\0') != std::string_view::npos || relative.find('\0') != std::string_view::npos) return std::nullopt;
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_URL, std::string(base).c_str(), 0) == CURLUE_OK &&
      (relative.empty() || curl_url_set(url, CURLUPART_URL, std::string(relative).c_str(), 0) == CURLUE_OK) &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    out = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  return out;
}

// The URL's host as an IPv4 address; nothing for a name or another kind of address.
std::optional<uint32_t> hostIPv4(const std::string& url) {
  if (url.find('\0') != std::string::npos) return std::nullopt;
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<uint32_t> out;
  char* host = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK)
    if (auto a = NetInfo::parseIPv4(host)) out = ntohl(a->s_addr);
  curl_free(host);
  curl_url_cleanup(handle);
  return out;
}

}  // namespace

UPnP::UPnP(Options options, std::shared_ptr<MainThread> main)
    : options_(std::move(options)),
      main_(main ? std::move(main) : std::shared_ptr<MainThread>(&MainThread::shared(), [](MainThread*) {})),
      state_(std::make_shared<State>()) {}

UPnP::UPnP() : UPnP(Options{}) {}

UPnP::~UPnP() = default;

const std::optional<UPnP::Control>& UPnP::control() const { return state_->control; }

void UPnP::forgetControl() {
  state_->control.reset();
  // A discover already running compares its saved generation with this one and, seeing a change,
  // stores nothing.
  ++state_->generation;
}

void UPnP::openPort(uint16_t port, std::string localIP, std::function<void(std::optional<Mapping>)> done) {
  // The gateway is sent AddPortMapping, then GetExternalIPAddress. The mapping counts as made even
  // when the second request fails; externalIP is then empty.
  auto map = [this, port, localIP = std::move(localIP), done](Control control) {
    soap(control, "AddPortMapping", addPortMappingArgs(port, localIP), [this, port, control, done](SoapReply added) {
      if (!added.body) {
        hostLog("ルーターにポート開放を頼みましたが、断られました");
        // A refusal keeps the gateway; silence may mean it is gone, so the next call searches.
        if (!added.answered && state_->control == control) forgetControl();
        done(std::nullopt);
        return;
      }
      soap(control, "GetExternalIPAddress", "", [port, done](SoapReply reply) {
        std::optional<std::string> address;
        if (reply.body) address = tagValue("NewExternalIPAddress", *reply.body);
        // The log shows the address only when it is dotted IPv4 text; the Mapping needs the
        // stricter isPublicIPv4.
        bool dotted = address && NetInfo::parseIPv4(*address);
        hostLog("ルーターのポート開放に成功しました（外の住所 " + (dotted ? *address : std::string("不明")) + "）");
        // A private or otherwise unreachable address (double NAT) is no way in from outside.
        done(Mapping{address && isPublicIPv4(*address) ? address : std::nullopt, port});
      });
    });
  };
  if (state_->control) {
    map(*state_->control);
    return;
  }
  // No control is cached yet, so the gateway is searched for first. When nothing is found, done
  // gets nothing.
  discover([map, done](std::optional<Control> control) {
    if (control) map(*control);
    else done(std::nullopt);
  });
}

void UPnP::discover(std::function<void(std::optional<Control>)> done) {
  // The generation is read now, so that a forgetControl during the search keeps the result out of
  // the cache. The result still reaches done.
  uint64_t generation = state_->generation;
  std::function<std::optional<std::string>()> search = [options = options_] { return searchGateway(options); };
  offMain<std::optional<std::string>>(
      main_, state_, std::move(search), [this, generation, done](std::optional<std::string> location) {
        if (!location) {
          done(std::nullopt);
          return;
        }
        std::function<HttpResult()> fetch = [url = *location] { return httpRequest(url, nullptr, {}); };
        offMain<HttpResult>(main_, state_, std::move(fetch),
                            [this, generation, location = *location, done](HttpResult description) {
                              // The status is not looked at: a description is a description.
                              if (!description.complete || !Unicode::isValid(description.body)) {
                                done(std::nullopt);
                                return;
                              }
                              auto control = controlIn(description.body, location);
                              if (control && state_->generation == generation) state_->control = control;
                              done(control);
                            });
      });
}

void UPnP::soap(Control control, std::string action, std::string args, std::function<void(SoapReply)> done) {
  std::function<HttpResult()> request = [url = control.url, body = soapEnvelope(control.service, action, args),
                                         soapAction = "SOAPACTION: \"" + control.service + "#" + action + "\""] {
    return httpRequest(url, &body, {"Content-Type: text/xml; charset=\"utf-8\"", soapAction, "Expect:"});
  };
  offMain<HttpResult>(main_, state_, std::move(request), [done](HttpResult response) {
    SoapReply reply;
    // Any HTTP status, even 500, counts as an answer. Only the lack of any response (status 0)
    // marks the gateway as possibly gone.
    reply.answered = response.status != 0;
    // A SOAP fault comes with status 500: a refusal like any other status.
    if (response.complete && response.status == 200 && Unicode::isValid(response.body))
      reply.body = std::move(response.body);
    done(std::move(reply));
  });
}

std::optional<std::string> UPnP::searchGateway(const Options& options) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.ssdpPort);
  auto group = NetInfo::parseIPv4(options.ssdpHost);
  if (!group) return std::nullopt;
  to.sin_addr = *group;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval wait{};
  wait.tv_sec = time_t(readTimeout);
  // Each recvfrom waits at most readTimeout seconds. The deadline below ends the loop after
  // searchTime seconds even when other devices keep answering.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (const char* target : searchTargets) {
    std::string message = searchMessage(target);
    sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  auto deadline = std::chrono::steady_clock::now() + seconds(searchTime);
  std::optional<std::string> location;
  char buffer[2048];
  // Replies that are not from a gateway, or that name a location elsewhere, leave location empty,
  // and the loop reads the next datagram.
  while (!location && std::chrono::steady_clock::now() < deadline) {
    // A longer datagram is cut to the buffer; a failure, time-out or empty datagram ends the search.
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A signal interrupting the wait only retries the read; any other failure or the receive
    // time-out ends the search.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    location = locationIn(std::string_view(buffer, size_t(n)));
    // Whoever answers may name any address: only the gateway's own is asked for its description.
    if (location && hostIPv4(*location) != std::optional<uint32_t>(ntohl(from.sin_addr.s_addr))) location.reset();
  }
  close(fd);
  return location;
}

std::string UPnP::searchMessage(std::string_view target) {
  // The MX value lets devices delay their replies by up to 2 s, which fits within searchTime.
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
         std::string(target) + "\r\n\r\n";
}

std::string UPnP::soapEnvelope(std::string_view service, std::string_view action, std::string_view args) {
  std::string a(action);
  // args go in verbatim as the action element's children; the caller builds them as XML.
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         a + " xmlns:u=\"" + std::string(service) + "\">" + std::string(args) + "</u:" + a + "></s:Body></s:Envelope>";
}

std::string UPnP::addPortMappingArgs(uint16_t port, std::string_view localIP) {
  auto element = [](const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
  };
  // The same number serves as external and internal port. For example, port 51820 gives
  // <NewExternalPort>51820</NewExternalPort> and <NewInternalPort>51820</NewInternalPort>. An
  // empty NewRemoteHost asks for the mapping from any remote host.
  std::string p = std::to_string(port);
  return element("NewRemoteHost", "") + element("NewExternalPort", p) + element("NewProtocol", "UDP") +
         element("NewInternalPort", p) + element("NewInternalClient", std::string(localIP)) +
         element("NewEnabled", "1") + element("NewPortMappingDescription", "Lumenhaven") +
         element("NewLeaseDuration", std::to_string(leaseSeconds));
}

std::optional<std::string> UPnP::tagValue(std::string_view name, std::string_view text) {
  std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  // The close tag is searched only after the open tag. In "<a> x </a>" the name "a" gives "x" once
  // trimmed.
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim(text.substr(start, end - start)));
}

std::optional<std::string> UPnP::locationIn(std::string_view reply) {
  // The reply is decoded and re-encoded before scanning, so the text searched below is the Unicode
  // layer's output, not the raw bytes.
  std::string text = Unicode::encode(Unicode::decode(reply));
  if (text.find("InternetGatewayDevice") == std::string::npos) return std::nullopt;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    // Lines are split at CRLF only; the last line needs no terminator.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    // The header name is compared without regard to case, so "LOCATION:" and "Location:" both
    // match. The value is trimmed of spaces and tabs.
    if (line.size() < 9) continue;
    std::string prefix(line.substr(0, 9));
    for (char& c : prefix) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "location:") continue;
    std::string value(trim(line.substr(9), " \t"));
    // A value that curl cannot parse as a URL is skipped, and later Location lines are still
    // tried.
    if (!value.empty() && resolve(value, "")) return value;
  }
  return std::nullopt;
}

std::optional<UPnP::Control> UPnP::controlIn(std::string_view description, std::string_view location) {
  for (const char* service : preferredServices) {
    size_t at = description.find(service);
    if (at == std::string_view::npos) continue;
    // The controlURL taken is the first one after this service type's text, which in a description
    // is the one of that service's block.
    auto url = tagValue("controlURL", description.substr(at + std::string_view(service).size()));
    if (!url || url->empty()) continue;
    // The description is the gateway's word: it may name another port of the gateway (its own
    // server), never another host, whose answers would become the host's registered address.
    auto absolute = resolve(location, *url);
    if (absolute && hostIPv4(*absolute) && hostIPv4(*absolute) == hostIPv4(std::string(location)))
      return Control{*absolute, service};
  }
  return std::nullopt;
}

bool UPnP::isPublicIPv4(std::string_view text) {
  auto parsed = NetInfo::parseIPv4(text);
  if (!parsed) return false;
  uint32_t a = ntohl(parsed->s_addr);
  auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||   // 0/8, unspecified
           in(0x0A000000, 8) ||   // 10/8
           in(0x64400000, 10) ||  // 100.64/10, carrier-grade NAT
           in(0x7F000000, 8) ||   // 127/8
           in(0xA9FE0000, 16) ||  // 169.254/16
           in(0xAC100000, 12) ||  // 172.16/12
           in(0xC0A80000, 16) ||  // 192.168/16
           a >= 0xE0000000);     // multicast, reserved, broadcast
}

}  // namespace LH
