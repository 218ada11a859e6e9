#pragma once
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Settings.h"
#include "base/SerialQueue.h"
#include "platform/HostName.h"
#include "platform/Notifier.h"

namespace LH {

// The outcome of every authentication attempt for 30 days (at most 2,000 entries), kept in
// history.json and announced as desktop notifications. Main thread only.
class ConnectionHistory {
 public:
  enum class Kind { connected, registered, wrongCode, locked, revoked, badInvite, lockedOut };
  static constexpr Kind allKinds[] = {Kind::connected, Kind::registered, Kind::wrongCode, Kind::locked,
                                      Kind::revoked,   Kind::badInvite,  Kind::lockedOut};
  static std::string_view rawValue(Kind kind);
  static std::optional<Kind> kind(std::string_view rawValue);
  static std::string_view title(Kind kind);
  static bool isWarning(Kind kind) { return kind != Kind::connected && kind != Kind::registered; }

  struct Entry {
    std::string id;  // upper-case UUID text
    double date = 0;  // seconds since 1970
    Kind kind = Kind::connected;
    std::string device;  // the device label
    std::string route;   // route label and address suffix
    bool operator==(const Entry&) const = default;
    static std::optional<Entry> fromJson(const Json& json);
  };

  static constexpr double maxAge = 2'592'000;  // 30 days
  static constexpr size_t maxEntries = 2000;
  static constexpr double noticeInterval = 300;

  // Reads the file, prunes, trims the log and asks for notification permission.
  ConnectionHistory(std::filesystem::path file, std::shared_ptr<Notifier> notifier, Clock& clock = Clock::system());
  ~ConnectionHistory();
  // $XDG_DATA_HOME/Lumenhaven/history.json with desktop notifications; made on first use.
  static ConnectionHistory& shared();

  const std::vector<Entry>& entries() const { return entries_; }
  // Replaces the entries (the main window's clear gives an empty list) and saves.
  void setEntries(std::vector<Entry> entries);
  // Safe from any thread: work off the main thread is posted to it.
  void record(Kind kind, const std::string& device, const std::string& route);
  void prune();
  void save();
  // Waits until the last saved state is in the file.
  void flush();
  void notify(Kind kind, const std::string& device, const std::string& route);
  bool notifyConnections() const;
  const std::map<std::string, double>& lastConnectNotice() const { return lastConnectNotice_; }

  // Called on the main thread after every change of entries or of lastConnectNotice.
  size_t observe(std::function<void()> observer);
  void unobserve(size_t token);

  // Drops the log's leading lines older than 30 days, on the log queue so no append is lost.
  static void trimLog(double now);

  // How a peer reached the listener, from its remote address (IPv4-mapped IPv6 unmapped first).
  static std::string routeLabel(const sockaddr* address);
  static std::string routeLabel(std::string_view host);  // numeric text (an IPv6 zone allowed) or a name
  static std::string addressSuffix(const sockaddr* address);
  static std::string addressSuffix(std::string_view host);

  static std::string notificationTitle(Kind kind);
  static std::string notificationBody(Kind kind, const std::string& device, const std::string& route);

 private:
  void assign(std::vector<Entry> entries);
  void changed();
  void load();

  std::filesystem::path file_;
  // history.json is replaced off the main thread: a run of failed attempts must not queue a file
  // sync per attempt in front of everything else there. Only the newest text waiting is written.
  struct Writer {
    std::mutex lock;
    std::optional<std::string> pending;
  };
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
  std::unique_ptr<SerialQueue> writerQueue_;
  std::shared_ptr<Notifier> notifier_;
  Clock& clock_;
  std::vector<Entry> entries_;
  std::map<std::string, double> lastConnectNotice_;
  std::map<std::string, double> lastFailureNotice_;  // kind and label
  std::map<size_t, std::function<void()>> observers_;
  size_t nextObserver_ = 1;
};

}  // namespace LH
