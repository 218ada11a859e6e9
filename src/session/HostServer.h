#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "platform/Pasteboard.h"
#include "session/CodeGuard.h"
#include "session/SessionPorts.h"
#include "session/Transport.h"
#include "wire/Messages.h"
#include "wire/Protocol.h"

namespace LH {

// Log lines about connections that have not authenticated. Anyone can make those, so at most
// `burst` of them go into the log in each interval; the rest are counted, and one line says how
// many once the interval is over.
class StrangerLog {
 public:
  static constexpr double interval = 60;  // seconds
  static constexpr int64_t burst = 10;

  explicit StrangerLog(const Clock& clock) : clock_(clock) {}
  // Logs the line, or counts it when this interval's lines are spent. True when counted.
  bool line(const std::string& text);
  // Says how many were counted once their interval is over. Seconds until that is due while some
  // still wait to be said; nothing when none do.
  std::optional<double> summarize();

 private:
  void close();

  const Clock& clock_;
  double start_ = 0;
  bool open_ = false;
  int64_t written_ = 0, folded_ = 0;
};

// The session generation: raised by every adoption; deferred work acts only while unchanged.
class Counter {
 public:
  int64_t value() const {
    std::lock_guard g(lock_);
    return v_;
  }
  int64_t raise() {
    std::lock_guard g(lock_);
    return ++v_;
  }

 private:
  mutable std::mutex lock_;
  int64_t v_ = 0;
};

// The one session server: listener, pending connections, the authenticated session, sending
// with the count of video frames in flight, take-over, the end of a session and the watchdog.
class HostServer : public std::enable_shared_from_this<HostServer> {
 public:
  struct Event {
    enum class Kind { listening, connected, disconnected, error };
    Kind kind;
    uint16_t port = 0;                // listening
    std::optional<std::string> text;  // connected: device name; disconnected: reason; error: text
  };

  // What the server reaches outside itself; set before start().
  struct Ports {
    std::function<std::optional<TlsIdentity>()> loadIdentity;
    std::function<std::unique_ptr<Listener>(SerialQueue& queue)> makeListener;
    std::function<void(uint16_t port)> advertise;  // local-network announcement, after listening
    std::shared_ptr<SessionStreamer> streamer;
    std::shared_ptr<SessionInput> input;
    std::shared_ptr<SessionDisplay> display;
    std::shared_ptr<Pasteboard> pasteboard;  // main thread
    // Authentication's outside world (main thread unless said otherwise).
    std::function<std::string()> hostName;  // any thread
    std::function<std::string(const std::optional<PeerAddress>& peer)> route;  // any thread
    // A history entry: kind is the case name ("connected", "wrongCode", ...).
    std::function<void(const std::string& kind, const std::string& device, const std::string& route)> record;
    std::function<PairingGrant(const std::string& token)> grant;
  };

  static std::shared_ptr<HostServer> make(std::string code, Ports ports, const Clock& clock = Clock::system());
  ~HostServer();

  // Set once by the owner, before start(). Called on whichever thread raised the event.
  std::function<void(const Event&)> onEvent;

  // Returns at once; the identity, fingerprint, port and listener follow on the server queue, and
  // the outcome comes as a listening or error event.
  void start();
  std::string fingerprint() const;
  uint16_t port() const { return port_.load(); }
  SerialQueue& queue() { return queue_; }
  CodeGuard& guard() { return guard_; }

  void pushHostState();
  // Main thread: the history entries posted to it that have not been delivered yet, now (at quit,
  // when the posted tasks may never run).
  void deliverRecords();
  void sendAsync(MessageType type, Bytes payload, bool counted);

  // Server queue only.
  void send(MessageType type, const Bytes& payload, bool counted);
  void accept(const std::shared_ptr<Connection>& connection);
  void handle(MessageType type, const Bytes& payload, const std::shared_ptr<Connection>& from);
  void adopt(const std::shared_ptr<Connection>& connection, const std::optional<std::string>& deviceId,
             const std::string& name);
  bool authenticated() const { return authenticated_; }
  // Takes the connection by value: callers often pass the session member that this clears.
  void endSession(std::shared_ptr<Connection> connection, std::optional<std::string> reason,
                  std::optional<Bytes> finalFrame = std::nullopt);
  // A hello from a connection that is not the session: token, lockout, code, registration code.
  void hello(const std::shared_ptr<Connection>& connection, const Bytes& payload);
  // Devices whose pairing was just removed: a running session of one of them ends.
  void revoked(const std::vector<std::string>& tokenHashes);
  // Drops a connection that is not the session (undecodable hello, other message).
  void dropPending(const std::shared_ptr<Connection>& connection);
  void startStreaming(Quality quality, int64_t clientLong, int64_t clientShort);
  void watchdogTick();
  void sendHostState();
  // The client's session choices, kept for the session's end.
  void setChoices(AfterDisconnect action, double graceSeconds);
  // Session start on the main thread: cursor shapes and the display, then streaming.
  void beginSession(bool cursorShapes, bool curtain, Quality quality, int64_t clientLong, int64_t clientShort);

  // Seen by tests.
  std::shared_ptr<Connection> sessionConnection() const { return connection_; }
  size_t pendingCount() const { return pending_.size(); }
  size_t peerCount() const { return peers_.size(); }  // connections the server still keeps state for
  size_t unsentBytes() const { return unsent_; }
  int64_t inFlight() const;
  AfterDisconnect afterDisconnectChoice() const { return afterDisconnect_; }
  double graceSeconds() const { return graceSeconds_; }
  std::optional<uint32_t> targetDisplay() const;

  static constexpr size_t maxPending = 64;
  // Per source: an IPv4 address, an IPv6 /64.
  static constexpr size_t maxPendingPerSource = 8;
  // Until a connection is the session its frames are small (a hello): a larger announced length
  // is malformed, so a stranger cannot make the host hold 16 MiB for it.
  static constexpr uint32_t maxPendingFrame = 64 * 1024;
  // Answers the client has not taken yet (video aside, which the in-flight count bounds), behind
  // the one on its way out: past this much the session ends. The one on its way out is not
  // counted, so a single large answer (a pong as large as its ping) does not end a session that
  // reads it.
  static constexpr size_t maxUnsent = 4 * 1024 * 1024;

 private:
  HostServer(std::string code, Ports ports, const Clock& clock);
  // start()'s work, on the queue.
  void listen();
  void raise(const Event& event);
  void received(const std::shared_ptr<Connection>& connection, const uint8_t* data, size_t size);
  void ended(const std::shared_ptr<Connection>& connection, const std::optional<std::string>& error);
  void dispatch(MessageType type, const Bytes& payload, const std::shared_ptr<Connection>& from);
  void removePending(const Connection* connection);
  // Drops everything kept for a connection that is ending; every such path comes here.
  // Both take the connection by value: callers pass list entries that these remove.
  void forget(std::shared_ptr<Connection> connection);
  void close(std::shared_ptr<Connection> connection);
  // The session's send path; `sent` runs once the frame is handed to the network, only while the
  // same session lasts. False when nothing was sent (no session, or it just ended for the backlog).
  bool sendOnSession(MessageType type, const Bytes& payload, bool counted, std::function<void()> sent);
  void answerPing(const Bytes& payload);
  void requestClipboard();
  // Notes a command-key press for the next clipboard request, without waiting on the main thread.
  void markClipboard();
  // `afterPress`: the answer waits for a copy after the last command-key press; `baseline`: the
  // pasteboard's count at that press, once read on the main thread.
  void sendClipboard(int64_t generation, bool afterPress, std::optional<int64_t> baseline, int attempt);
  void startWatchdog();
  void scheduleWatchdog(double delay);
  void applyDisplay(std::optional<uint32_t> display, Quality quality, int64_t clientLong, int64_t clientShort);
  void trace(MessageType type, const Bytes& payload) const;
  void record(const std::string& kind, const std::string& label, const std::string& route);
  // A log line about a connection that is not the session: bounded in rate.
  void strangerLine(const std::string& text);
  void scheduleStrangerSummary(double delay);
  void refuse(const std::shared_ptr<Connection>& connection, const std::string& text, const std::string& hostName);
  void succeed(const std::shared_ptr<Connection>& connection, const Hello& hello, const std::string& kind,
               const std::string& token, const std::string& label, const std::string& route,
               const std::string& hostName);

  // History entries on their way to the main thread, oldest first.
  struct Records {
    struct Entry {
      std::string kind, label, route;
    };
    std::mutex lock;
    std::deque<Entry> waiting;
    decltype(Ports::record) record;
    void deliver();  // main thread
  };

  const std::string code_;
  Ports ports_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>();
  const Clock& clock_;
  SerialQueue queue_{"server"};
  std::unique_ptr<Listener> listener_;
  std::shared_ptr<Connection> connection_;
  // What the server keeps per connection until it ends. Keyed by the connection's control block,
  // which (unlike the object's address) is never reused while the key holds it.
  struct Peer {
    MessageParser parser;
    uint64_t order = 0;  // when it was accepted, counting from 1
  };
  std::map<std::weak_ptr<Connection>, Peer, std::owner_less<>> peers_;
  std::deque<std::shared_ptr<Connection>> pending_;  // oldest first
  uint64_t accepted_ = 0;      // connections accepted so far
  uint64_t sessionOrder_ = 0;  // the session connection's order
  bool authenticated_ = false;
  AfterDisconnect afterDisconnect_ = AfterDisconnect::lock;
  double graceSeconds_ = double(defaultGraceSeconds);
  bool byeReceived_ = false;
  const Connection* replacing_ = nullptr;  // inside adopt(): the connection taking the session over
  mutable std::mutex inFlightLock_;
  int64_t inFlight_ = 0;
  std::atomic<uint16_t> port_{LH::port};
  mutable std::mutex fingerprintLock_;
  std::string fingerprint_;
  Counter session_;
  std::optional<std::string> currentDeviceId_;
  std::optional<std::string> currentTokenHash_;  // the session's pairing, for revocation
  std::atomic<int64_t> targetDisplay_{-1};  // -1: none (the main display)
  std::atomic<int64_t> liveSession_{-1};    // the authenticated session's generation; -1 between sessions
  int64_t lastClientLong_ = 0, lastClientShort_ = 0;
  Quality lastQuality_ = Quality::balanced;
  TimerRef watchdog_;
  CodeGuard guard_;
  StrangerLog strangers_{clock_};
  TimerRef strangerSummary_;
  // The pasteboard's count at the client's last command-key press. Input never waits on the main
  // thread: a press posts the read there, and a clipboard request (whose own reads are posted
  // after it) finds it done.
  struct ClipboardMarks {
    std::atomic<bool> readQueued{false};
    int64_t count = 0;  // main thread
  };
  std::shared_ptr<ClipboardMarks> marks_ = std::make_shared<ClipboardMarks>();
  bool commandPressed_ = false;
  double lastReceived_ = 0;
  // The session's answers not yet handed to the network (their sizes by the order they were
  // queued in), and requests waiting for one of them.
  size_t unsent_ = 0;
  uint64_t answersQueued_ = 0;
  std::map<uint64_t, size_t> unsentAnswers_;
  bool pongWaiting_ = false;
  std::optional<Bytes> nextPing_;
  bool clipboardBusy_ = false, clipboardAgain_ = false;
};

// "中継" for a relayed peer, "LAN" for loopback, private and link-local IPv4, "外" for other IPv4, "IPv6", "?".
std::string routeWord(const PeerAddress& peer);
bool debugEnabled();
// A record as JSON text; empty when it cannot be encoded.
Bytes jsonPayload(const Json& record);

}  // namespace LH
