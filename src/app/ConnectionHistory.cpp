/*
 * Keeps a newest-first list of connection events in memory and mirrors it to a JSON file from a
 * serial background queue. The main thread changes entries_ and hands each change (insert, replace
 * or prune) under a lock to a Writer, which replays the same changes on its own rows of
 * pre-rendered JSON and writes the whole array atomically. save posts a write only when none is
 * waiting, and that write takes every change handed before it starts. On loading, a file that does
 * not read whole is renamed to ".bad", the entries that could be read are kept and rewritten, and
 * if the rename fails writing is switched off.
 */
#include "app/ConnectionHistory.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "app/LogTrim.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Paths.h"
#include "base/SerialQueue.h"
#include "base/StorageHealth.h"

namespace LH {
namespace {

// Indexed by the Kind's numeric value in rawValue, so the order must match the enumerators; these
// strings are what the file stores, and a changed string makes fromJson reject older entries.
constexpr const char* rawValues[] = {"connected", "registered", "wrongCode", "locked", "revoked", "badInvite", "lockedOut"};

// Version 4 random UUID: the high nibble of byte 6 is set to 4 and the top bits of byte 8 to 10;
// upper-case hex with hyphens before bytes 4, 6, 8 and 10 gives the 36-character 8-4-4-4-12 form
// that parseUUID accepts.
std::string newUUID() {
  Bytes b = Crypto::randomBytes(16);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// 8-4-4-4-12 hexadecimal digits in either case; upper-cased.
std::optional<std::string> parseUUID(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 36; ++i) {
    char c = text[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Upper-casing normalises ids written in lower case; the hyphens pass through unchanged.
    out += char(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}


// Well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool wellFormedUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // The second byte's range depends on the lead: E0 needs A0..BF (no overlong), ED needs 80..9F
    // (no surrogates), F0 needs 90..BF and F4 80..8F (nothing past U+10FFFF); C0, C1, F5 and above
    // and stray continuation bytes fall to the final else and fail.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else return false;
    // Checked before any continuation byte is read; after the second byte, the rest need only the
    // 10xxxxxx pattern.
    if (i + len > n) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void appendJsonString(std::string& out, std::string_view s) {
  if (!wellFormedUtf8(s)) {
    out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  size_t run = 0;  // start of the characters not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(s[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    if (u == '"') out += "\\\"";
    else if (u == '\\') out += "\\\\";
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    }
  }
  out.append(s, run, s.size() - run);
  out += '"';
}

void appendEntryJson(std::string& out, const ConnectionHistory::Entry& e) {
  out += "{\"id\":";
  appendJsonString(out, e.id);
  out += ",\"date\":";
  char buf[64];
  // The date is stored relative to referenceDateOffset, and fromJson adds it back; if to_chars
  // fails, nothing from buf is appended and "0" is written instead.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, e.date - referenceDateOffset, std::chars_format::fixed);
  out.append(buf, ec == std::errc() ? end : buf);
  if (ec != std::errc()) out += '0';
  out += ",\"kind\":\"";
  out += ConnectionHistory::rawValue(e.kind);
  out += "\",\"device\":";
  appendJsonString(out, e.device);
  out += ",\"route\":";
  appendJsonString(out, e.route);
  out += '}';
}

// One past the end of the JSON value that starts at `i`; `i` itself for a stray ',' ']' or '}';
// npos when the text ends inside it.
size_t valueEnd(std::string_view s, size_t i) {
  // Skips the byte after a backslash inside strings. A scalar at depth 0 ends where a ',' or
  // closing bracket follows, so "12]" gives the index of ']'; for {"a":[1]} depth rises to 2 and
  // returns to 0 at the final '}', giving the index after it.
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Precondition: kind is one of the enumerators that rawValues covers.
std::string_view ConnectionHistory::rawValue(Kind kind) { return rawValues[size_t(kind)]; }

// Linear search over allKinds; unknown text gives nullopt, which fromJson treats as an unreadable
// entry.
std::optional<ConnectionHistory::Kind> ConnectionHistory::kind(std::string_view raw) {
  for (Kind k : allKinds)
    if (rawValue(k) == raw) return k;
  return std::nullopt;
}

// All five keys are required and other keys are ignored; the id must have the UUID shape and is
// upper-cased, the kind must be a known raw value, and the date may be any JSON number.
std::optional<ConnectionHistory::Entry> ConnectionHistory::Entry::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("id"), kindText = text("kind"), device = text("device"), route = text("route");
  auto date = json.find("date");
  if (!id || !kindText || !device || !route || date == json.end() || !date->is_number()) return std::nullopt;
  auto uuid = parseUUID(*id);
  auto k = ConnectionHistory::kind(*kindText);
  if (!uuid || !k) return std::nullopt;
  return Entry{*uuid, date->get<double>() + referenceDateOffset, *k, *device, *route};
}

// load may fill entries_ and set rewrite_ or keepOff; the replace is handed before save so that
// the writer's rows match entries_, since otherwise a rewrite would write an empty list; prune
// then saves only if it dropped something.
ConnectionHistory::ConnectionHistory(std::filesystem::path file, std::shared_ptr<Notifier> notifier, Clock& clock)
    : file_(std::move(file)),
      writerQueue_(std::make_unique<SerialQueue>("history")),
      notifier_(std::move(notifier)),
      clock_(clock) {
  load();
  if (!entries_.empty()) hand({{Change::replace, entries_}});
  if (rewrite_) save();
  prune();
  trimLog(clock_.now());
  if (notifier_) notifier_->requestPermission();
}

ConnectionHistory::~ConnectionHistory() { flush(); }

void ConnectionHistory::flush() {
  writerQueue_->sync([] {});
}

// Built once and never deleted: it creates the data directory (0700) if missing and removes
// leftover temporary files from interrupted writes, logging how many.
ConnectionHistory& ConnectionHistory::shared() {
  static ConnectionHistory* history = [] {
    std::filesystem::path dir = Paths::dataDir();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) Paths::ensureDir(dir, 0700);
    if (size_t n = Paths::removeInterruptedWrites(dir))
      hostLog("書き込み途中で止まった一時ファイルを " + std::to_string(n) + " 個消しました（" + dir.filename().string() + "）");
    return new ConnectionHistory(dir / "history.json", desktopNotifier());
  }();
  return *history;
}

// Each element is cut out with valueEnd and parsed on its own, so one damaged entry loses only
// itself; commas are skipped wherever they appear. Example: [{valid},{cut off gives one entry,
// skipped 1 and whole false. Text that does not start with '[' gives no entries and isList false.
ConnectionHistory::ReadResult ConnectionHistory::read(std::string_view text) {
  ReadResult result;
  size_t i = 0, n = text.size();
  auto skipBlanks = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  };
  skipBlanks();
  if (i == n) {
    result.whole = true;  // an empty file is an empty history
    return result;
  }
  if (text[i] != '[') return result;
  result.isList = true;
  ++i;
  bool closed = false;
  while (true) {
    skipBlanks();
    if (i >= n) break;  // cut off between entries
    if (text[i] == ']') {
      closed = true;
      ++i;
      break;
    }
    if (text[i] == ',') {
      ++i;
      continue;
    }
    size_t end = valueEnd(text, i);
    if (end == std::string_view::npos) {  // cut off inside an entry
      ++result.skipped;
      break;
    }
    if (end == i) {  // a stray character
      ++result.skipped;
      ++i;
      continue;
    }
    // Parsed without exceptions: malformed text comes back discarded and is counted as skipped.
    Json json = Json::parse(text.substr(i, end - i), nullptr, false);
    auto entry = json.is_discarded() ? std::nullopt : Entry::fromJson(json);
    if (entry) result.entries.push_back(std::move(*entry));
    else ++result.skipped;
    i = end;
  }
  skipBlanks();
  result.whole = closed && i == n && result.skipped == 0;
  return result;
}

void ConnectionHistory::load() {
  std::error_code ec;
  // A missing file leaves the history empty; if exists itself fails, reading is still tried. A
  // failed readWhole gives an empty ReadResult that is not whole, so the file is handled as
  // damaged.
  if (!std::filesystem::exists(file_, ec) && !ec) return;
  auto data = readWhole(file_);
  ReadResult read = data ? ConnectionHistory::read(*data) : ReadResult{};
  if (data && read.whole) {
    entries_ = std::move(read.entries);
    return;
  }
  // What cannot be read is kept aside, never written over.
  auto bad = file_;
  bad += ".bad";
  std::filesystem::rename(file_, bad, ec);
  const std::string name = file_.filename().string(), badName = bad.filename().string();
  if (ec) {
    // entries_ stays empty and no write ever replaces the unreadable file.
    writer_->keepOff = true;
    hostLog(name + " を読めず、" + badName + " に移せないため、接続の履歴を保存しません（" + ec.message() + "）");
    StorageHealth::report("history-damaged", "接続の履歴（" + name + "）を読めないため、この間の履歴は保存しません");
    return;
  }
  entries_ = std::move(read.entries);
  if (read.isList && !entries_.empty()) {
    hostLog(name + " のうち読めない " + std::to_string(read.skipped) + " 件を飛ばし、" + std::to_string(entries_.size()) +
            " 件を残しました（元のファイルは " + badName + "）");
    StorageHealth::report("history-damaged", "接続の履歴の一部を読めなかったため、読めた " + std::to_string(entries_.size()) +
                                                 " 件を残しました（元のファイルは " + badName + "）");
  } else {
    hostLog(name + " を読めないため " + badName + " に移しました");
    StorageHealth::report("history-damaged", "接続の履歴を読めなかったため、" + badName + " に移して新しく始めました");
  }
  // Makes the constructor write the salvaged entries at once, in place of the file that was moved
  // away.
  rewrite_ = true;
}

// Tokens only increase and are never reused; unobserve with an unknown token does nothing.
size_t ConnectionHistory::observe(std::function<void()> observer) {
  observers_[nextObserver_] = std::move(observer);
  return nextObserver_++;
}

void ConnectionHistory::unobserve(size_t token) { observers_.erase(token); }

void ConnectionHistory::changed() {
  // Iterating a copy lets an observer call observe or unobserve while it runs.
  auto copy = observers_;
  for (auto& [token, observer] : copy) observer();
}

// Does not save; the handed replace reaches the file with the next save, as in setEntries.
void ConnectionHistory::assign(std::vector<Entry> entries) {
  entries_ = std::move(entries);
  hand({{Change::replace, entries_}});
  changed();
}

void ConnectionHistory::setEntries(std::vector<Entry> entries) {
  assign(std::move(entries));
  save();
}

// The cutoff travels in the Change, so the writer drops exactly the same rows rather than
// computing its own time. Entries are newest first, so resize keeps the newest maxEntries.
// Example: with 3 old entries out of 10, 7 remain and a prune Change is returned; nothing removed
// gives nullopt.
std::optional<ConnectionHistory::Change> ConnectionHistory::pruneEntries() {
  double cutoff = clock_.now() - maxAge;
  size_t before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.date < cutoff; }),
                 entries_.end());
  if (entries_.size() > maxEntries) entries_.resize(maxEntries);
  if (entries_.size() == before) return std::nullopt;
  return Change{Change::prune, {}, cutoff};
}

void ConnectionHistory::prune() {
  auto change = pruneEntries();
  if (!change) return;
  hand({std::move(*change)});
  changed();
  save();
}

// Changes only reach the file through a later save.
void ConnectionHistory::hand(std::vector<Change> changes) {
  std::lock_guard guard(writer_->lock);
  for (auto& change : changes) writer_->changes.push_back(std::move(change));
}

void ConnectionHistory::save() {
  bool post;
  {
    std::lock_guard guard(writer_->lock);
    // A write that is posted but not yet started takes these changes too; once writeNewest has
    // taken the list and reset scheduled, the next save posts again.
    post = !writer_->scheduled;
    writer_->scheduled = true;
  }
  // A write already waiting takes this state too.
  if (post) writerQueue_->post([writer = writer_, file = file_] { writeNewest(*writer, file); });
}

void ConnectionHistory::writeNewest(Writer& writer, const std::filesystem::path& file) {
  std::vector<Change> changes;
  {
    std::lock_guard guard(writer.lock);
    // Taking the list and clearing scheduled under one lock ensures that a change handed
    // afterwards always finds scheduled false and posts its own write.
    changes.swap(writer.changes);
    writer.scheduled = false;
  }
  // The same steps the main thread took, in the same order, on the same dates.
  auto& rows = writer.rows;
  auto row = [](const Entry& e) {
    Writer::Row r{e.date, {}};
    appendEntryJson(r.json, e);
    return r;
  };
  for (auto& change : changes) {
    switch (change.op) {
      case Change::insert:
        // Entries go to the front, as record inserts into entries_.
        for (auto& e : change.entries) rows.push_front(row(e));
        break;
      case Change::replace:
        rows.clear();
        for (auto& e : change.entries) rows.push_back(row(e));
        break;
      case Change::prune:
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Writer::Row& r) { return r.date < change.cutoff; }),
                   rows.end());
        if (rows.size() > maxEntries) rows.resize(maxEntries);
        break;
    }
  }
  // Two brackets plus each row and one comma per row, so the reserve covers the whole text.
  size_t size = 2;
  for (const auto& row : rows) size += row.json.size() + 1;
  std::string text;
  text.reserve(size);
  text += '[';
  for (const auto& row : rows) {
    if (text.size() > 1) text += ',';
    text += row.json;
  }
  text += ']';
  // Rows are still updated while writing is off, but nothing is written.
  if (writer.keepOff) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(file.parent_path(), ec)) Paths::ensureDir(file.parent_path(), 0700);
  if (!Paths::writeAtomically(file, text.data(), text.size(), 0600)) {
    // The rows stay here: the next write that succeeds has every entry.
    std::string failure = Paths::writeFailure(errno);
    // The failure is logged only when its text changes but reported on every attempt; the first
    // success afterwards logs recovery and clears the report.
    if (failure != writer.failure) hostLog("接続の履歴を保存できません（" + failure + "）");
    writer.failure = failure;
    StorageHealth::report("history", "接続の履歴を保存できません（" + failure + "）");
    return;
  }
  if (!writer.failure.empty()) {
    writer.failure.clear();
    hostLog("接続の履歴をまた保存できるようになりました");
    StorageHealth::clear("history");
  }
}

void ConnectionHistory::record(Kind kind, const std::string& device, const std::string& route) {
  if (!MainThread::shared().isCurrent()) {
    // Copies kind, device and route into the posted task and runs again on the main thread.
    MainThread::shared().post([this, kind, device, route] { record(kind, device, route); });
    return;
  }
  Entry entry{newUUID(), clock_.now(), kind, device, route};
  std::vector<Change> changes{{Change::insert, {entry}}};
  entries_.insert(entries_.begin(), std::move(entry));
  if (auto pruned = pruneEntries()) changes.push_back(std::move(*pruned));
  // Handed over together: the writer never sees the entry without the prune that follows it.
  hand(std::move(changes));
  changed();
  save();
  notify(kind, device, route);
}

bool ConnectionHistory::notifyConnections() const { return Settings::shared().boolean("notifyConnections", true); }

void ConnectionHistory::notify(Kind kind, const std::string& device, const std::string& route) {
  double now = clock_.now();
  std::string title = notificationTitle(kind);
  if (kind == Kind::connected) {
    if (!notifyConnections()) return;
    // Connection notices follow the setting (true by default) and a per-device throttle in
    // notices_.
    if (!notices_.connectionDue(device, now)) return;
    changed();
  } else if (isWarning(kind)) {
    auto folded = notices_.failureDue(kind, device, now);
    // Warnings may be held back; otherwise the throttle's folded count is added to the title.
    if (!folded) return;
    title += NoticeThrottle::foldedText(*folded);
  }
  if (notifier_) notifier_->post({title, notificationBody(kind, device, route), isWarning(kind)});
}

std::string ConnectionHistory::notificationTitle(Kind kind) {
  // Connected and registered use the bare product name; every other kind adds its history title.
  if (kind == Kind::connected || kind == Kind::registered) return "Lumenhaven";
  return "Lumenhaven: " + std::string(historyTitle(kind));
}

// d is the device name and r the route; locked, badInvite and lockedOut leave the device name out.
std::string ConnectionHistory::notificationBody(Kind kind, const std::string& d, const std::string& r) {
  switch (kind) {
    case Kind::connected:
      return "「" + d + "」がつながりました（" + r + "）";
    case Kind::registered:
      return "新しい端末「" + d + "」を登録しました（" + r + "）。心当たりがなければ、Lumenhaven Host で登録を解除してください";
    case Kind::wrongCode:
      return "登録していない端末「" + d + "」が、違う接続コードで接続しようとしました（" + r + "）";
    case Kind::locked:
      return "接続コードの間違いが続いたため、コードでの接続を一時的に止めました（" + r + "）";
    case Kind::revoked:
      return "登録を解除した端末「" + d + "」が接続しようとしました（" + r + "）";
    case Kind::badInvite:
      return "使用済みか期限切れの登録用コードで、接続しようとしました（" + r + "）";
    case Kind::lockedOut:
      return "受け付けを止めている間に、接続しようとした端末がありました（" + r + "）";
  }
  return {};
}

// Log lines are trimmed over the same maxAge window as history entries.
void ConnectionHistory::trimLog(double now) { trimLogBefore(now - maxAge); }


}  // namespace LH
