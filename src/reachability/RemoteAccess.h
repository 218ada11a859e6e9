#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "base/MainThread.h"
#include "platform/NetworkWatch.h"
#include "reachability/Rendezvous.h"
#include "reachability/RendezvousRecords.h"
#include "reachability/StunCodec.h"
#include "reachability/UPnP.h"
#include "records/Records.h"

namespace LH {

// The relay bridge as the controller uses it; every call is made on the main thread and every
// completion comes back there.
class RelayPort {
 public:
  virtual ~RelayPort() = default;
  virtual std::optional<Candidate> relayCandidate() = 0;
  virtual bool needsRenewal() = 0;
  // A new allocation with these credentials: its candidate, or nothing. `wanted` is asked on the
  // relay's own thread just before the new allocation would replace the current one; when it
  // says no, the allocation is let go and `done` gets nothing.
  virtual void start(const TurnCredentials& creds, std::function<bool()> wanted,
                     std::function<void(std::optional<Candidate>)> done) = 0;
  // One permission request for these addresses on the current allocation, if any; the addresses
  // of one connect request, which share one request's worth of the relay's flows.
  virtual void permit(const std::vector<std::string>& ips, std::function<void()> done) = 0;
};

// Keeps the host registered with the rendezvous server with every way in it finds, long-polls
// the server for connect requests and opens the way for each. Lives on the main thread and
// never blocks it: every query runs elsewhere and comes back there.
class RemoteAccess : public std::enable_shared_from_this<RemoteAccess> {
 public:
  using Reply = std::variant<Json, Rendezvous::Failure>;
  struct Ports {
    MainThread* main = nullptr;
    Clock* clock = nullptr;
    // One JSON post; `done` runs on the main thread with the accepted reply object.
    std::function<Rendezvous::CallRef(const std::string& url, const Json& body, std::function<void(Reply)> done)> post;
    std::function<std::vector<Candidate>(uint16_t port)> localCandidates;
    // The public mapping of the listening port; `done` on the main thread.
    std::function<void(uint16_t port, double timeout, std::function<void(std::optional<StunMapping>)> done)> stun;
    std::function<void(uint16_t port, std::string localIP, std::function<void(std::optional<UPnP::Mapping>)> done)>
        openPort;
    std::function<void()> forgetControl;
    // Sends the punches at once (returns at once); `punchLater` sends them after `delay` seconds
    // off the main thread.
    std::function<void(uint16_t port, std::vector<Candidate> targets, int64_t spread)> punch;
    std::function<void(double delay, uint16_t port, std::vector<Candidate> targets, int64_t spread)> punchLater;
    // Made once, by the first start.
    std::function<std::shared_ptr<RelayPort>(uint16_t listenPort)> makeRelay;
    // Watched from the first start on.
    std::shared_ptr<NetworkWatch> network;
    std::function<std::string()> hostName;
    // Reads hostId and hostSecret where a slow secret store cannot hold up the main thread;
    // `done` runs on the main thread, with an empty secret when none can be had.
    std::function<void(std::function<void(std::string hostId, std::string hostSecret)> done)> credentials;
  };

  struct Invitation {
    std::string code;
    double expires = 0;  // seconds since 1970
    bool operator==(const Invitation&) const = default;
  };

  static std::shared_ptr<RemoteAccess> make(Ports ports);

  static constexpr uint16_t defaultPort = 47800;
  static constexpr double stunRecheck = 15, registerEvery = 300, failedRegisterPause = 15, failedPollPause = 10;
  static constexpr double ackDelay = 0.45, stunTimeout = 1.5, minPollSpacing = 1;
  static constexpr int64_t pollWait = 20, punchSpread = 3;
  // Connect requests answered from one poll; the server hands the rest out again later. Each
  // answer takes 0.45 s or more, so many of them would hold up the loop for minutes.
  static constexpr size_t maxRequestsPerPoll = 4;
  // The longest an answer waits for the relay's permission before it acknowledges anyway (the
  // TURN client gives a lost request up after 7.5 s).
  static constexpr double permitWait = 8;

  void setFingerprint(const std::string& fingerprint);
  void start(uint16_t port);
  void restart();
  void setServer(const std::string& text);
  void createInvite();
  // A redeemed code is no longer shown.
  void inviteRedeemed();

  const std::string& status() const { return status_; }
  const std::vector<std::string>& routes() const { return routes_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::optional<Invitation>& invite() const { return invite_; }
  const std::optional<std::string>& inviteError() const { return inviteError_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // Empty until the first request has read it.
  const std::string& hostId() const { return hostId_; }
  uint16_t port() const { return port_; }
  bool running() const { return running_; }
  // Told on the main thread after the observable state may have changed.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  // Texts shown.
  static constexpr const char* unconfigured = "待ち合わせサーバーが未設定です";
  static constexpr const char* switchedOff = "待ち合わせサーバーが未設定です（外出先からは接続できません）";
  static constexpr const char* noRoute = "待ち合わせサーバーに登録しました（外から届く経路が見つかりません）";
  static constexpr const char* registerFailed = "待ち合わせサーバーに登録できません";
  static constexpr const char* noSecret = "待ち合わせサーバーの資格情報をキーリングから読めません";

  ~RemoteAccess();

 private:
  explicit RemoteAccess(Ports ports);
  using Next = std::function<void()>;
  bool current(uint64_t loop) const { return loop == loop_; }
  // `f(self, args...)` for a completion that counts only while this controller lives and `loop`
  // is still the running one.
  template <class F>
  auto whileCurrent(uint64_t loop, F f) {
    return [weak = weak_from_this(), loop, f = std::move(f)](auto&&... args) mutable {
      auto self = weak.lock();
      if (self && self->current(loop)) f(*self, std::forward<decltype(args)>(args)...);
    };
  }
  void changed();
  void networkChanged();
  // Runs `next` once hostId and hostSecret were read (at once when they are known); the secret
  // is empty when none could be had, and then the next request tries again.
  void withCredentials(std::function<void()> next);
  // A post of the loop `loop`, or of no loop (0): a registration code, which no restart cancels.
  void send(uint64_t loop, const std::string& url, Json body, std::function<void(Reply)> done);
  void postInvite(const std::string& url);
  void pause(uint64_t loop, double seconds, Next next);
  void pass(uint64_t loop, std::string url);
  void registration(uint64_t loop, std::string url);
  void poll(uint64_t loop, std::string url);
  void registerNow(uint64_t loop, std::string url, std::function<void(bool)> done);
  void answerAll(uint64_t loop, std::string url, std::vector<Rendezvous::Request> requests, size_t index, Next done);
  void answer(uint64_t loop, std::string url, const Rendezvous::Request& request, Next done);

  Ports p_;
  std::string status_ = unconfigured;
  std::vector<std::string> routes_;
  std::optional<std::string> lastError_;
  std::string hostId_, hostSecret_;
  std::string fingerprint_;
  std::optional<Invitation> invite_;
  std::optional<std::string> inviteError_;
  uint16_t port_ = defaultPort;
  std::shared_ptr<void> watch_;
  bool networkChanged_ = false;
  std::optional<StunMapping> registeredV4_;
  std::shared_ptr<RelayPort> relay_;
  bool relayMade_ = false;
  // The running loop: callbacks of an older loop find another number and write nothing. The
  // shared copy is read on the relay's thread.
  uint64_t loop_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> liveLoop_ = std::make_shared<std::atomic<uint64_t>>(0);
  bool running_ = false;
  double lastStun_ = 0;
  std::optional<double> lastRegister_;
  TimerRef timer_;
  std::vector<Rendezvous::CallRef> calls_, inviteCalls_;
  std::vector<std::function<void()>> credentialWaiters_;
  std::function<void()> onChange_;
};

// Tests only: {"host", "port"} objects asked instead of the public STUN servers, and the
// {"host", "port"} the router search goes to instead of the SSDP group.
inline constexpr const char* stunServersSetting = "stunServers";
inline constexpr const char* ssdpSetting = "ssdpAddress";

}  // namespace LH
