#pragma once
#include <sys/socket.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/NoticeThrottle.h"
#include "app/views/HistoryKind.h"
#include "base/Clock.h"
#include "base/Settings.h"
#include "base/SerialQueue.h"
#include "platform/HostName.h"
#include "platform/Notifier.h"

namespace LH {

// The outcome of every authentication attempt for 30 days (at most 2,000 entries), kept in
// history.json and announced as desktop notifications. Main thread only. A file that cannot be
// read whole is moved aside as history.json.bad, and what could be read of it is kept.
// Which notices go out is NoticeThrottle's, route labels are PeerRoute's, log trimming is
// LogTrim's; the static functions here keep their callers' names.
class ConnectionHistory {
 public:
  using Kind = HistoryKind;
  static constexpr Kind allKinds[] = {Kind::connected, Kind::registered, Kind::wrongCode, Kind::locked,
                                      Kind::revoked,   Kind::badInvite,  Kind::lockedOut};
  static std::string_view rawValue(Kind kind);
  static std::optional<Kind> kind(std::string_view rawValue);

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
  // Distinct labels a stranger can make up without end: past this many failure notices of one
  // kind within 300 s the desktop is spared the rest of that kind (the history still keeps every
  // attempt, and the kind's next notice counts them).
  static constexpr size_t maxFailureNotices = 64;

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
  const std::map<std::string, double>& lastConnectNotice() const { return notices_.lastConnection(); }
  size_t failureNoticeCount() const { return notices_.failureCount(); }

  // Called on the main thread after every change of entries and every connection notice noted.
  size_t observe(std::function<void()> observer);
  void unobserve(size_t token);

  // Drops the log's leading lines older than 30 days, on the log queue so no append is lost.
  static void trimLog(double now);

  // history.json's text as far as it can be read: entries that cannot be read (an unknown kind,
  // bad bytes, a cut) are skipped and counted; `whole` when nothing was skipped or cut.
  struct ReadResult {
    std::vector<Entry> entries;
    size_t skipped = 0;
    bool isList = false;
    bool whole = false;
  };
  static ReadResult read(std::string_view text);

  static std::string notificationTitle(Kind kind);
  static std::string notificationBody(Kind kind, const std::string& device, const std::string& route);

 private:
  void assign(std::vector<Entry> entries);
  void changed();
  void load();

  std::filesystem::path file_;
  // history.json is kept and written on a thread of its own: the main thread hands over each
  // change (an entry, a prune, a new list) and asks for a write; the writer applies the changes
  // to its own copy, with each entry's JSON made once, and writes the newest state. A run of
  // failed attempts thus costs the main thread one copied entry each, whatever the file's size.
  struct Change {
    enum Op { insert, prune, replace } op;
    std::vector<Entry> entries;  // the new entry, or the new list
    double cutoff = 0;           // prune: entries older than this go
  };
  struct Writer {
    std::mutex lock;
    std::vector<Change> changes;  // not yet applied
    bool scheduled = false;  // a write is posted and has not taken the changes yet
    struct Row {
      double date;
      std::string json;
    };
    std::deque<Row> rows;  // the writer thread's copy of the entries, newest first
    std::string failure;   // why the last write failed; empty after one that succeeded
    bool keepOff = false;  // the file could not be read nor moved aside: never written over
  };
  // Applies the age and count limits to entries; the change for the writer when an entry went.
  std::optional<Change> pruneEntries();
  void hand(std::vector<Change> changes);
  static void writeNewest(Writer& writer, const std::filesystem::path& file);

  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
  std::unique_ptr<SerialQueue> writerQueue_;
  std::shared_ptr<Notifier> notifier_;
  Clock& clock_;
  std::vector<Entry> entries_;
  bool rewrite_ = false;  // the file was moved aside: what could be read is written at once
  NoticeThrottle notices_{noticeInterval, maxFailureNotices};
  std::map<size_t, std::function<void()>> observers_;
  size_t nextObserver_ = 1;
};

}  // namespace LH
