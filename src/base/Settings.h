#pragma once
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace LH {

using Json = nlohmann::json;

// The user defaults: one typed JSON object in a file, replaced atomically (mode 0600) on
// every change that changes something; the file it replaces stays as "<name>.bak". A key that is
// missing or holds another type reads as absent, and the caller takes its built-in default.
// Integers, floats, booleans, texts, arrays and objects stay distinct.
// A file that holds no JSON object reads, with its bytes that are no UTF-8 replaced when that
// is all that is wrong, else as its ".bak" when that one can be read, else as empty, with the
// values of setAfterDamage() put over the last two; it is moved aside as "<name>.bad" before the
// first write replaces it. The parsed object is kept and parsed again only when the file on disk
// changes (another instance, another process or a hand edit), its content compared while its time
// stamp cannot tell. The user is told through StorageHealth what could not be saved ("settings")
// and what had to be mended or restored ("settings-restored").
class Settings {
 public:
  explicit Settings(std::filesystem::path file);
  // $XDG_CONFIG_HOME/Lumenhaven/settings.json
  static Settings& shared();

  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;  // a float or an integer
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<Json> array(const std::string& key) const;
  std::optional<Json> object(const std::string& key) const;
  std::optional<Json> value(const std::string& key) const;
  // Runs `reader` on the whole stored object under the lock, without copying it: for large
  // values read often (the pairings). `reader` must not keep references past its return.
  void read(const std::function<void(const Json& root)>& reader) const;

  int64_t integer(const std::string& key, int64_t fallback) const { return integer(key).value_or(fallback); }
  double number(const std::string& key, double fallback) const { return number(key).value_or(fallback); }
  bool boolean(const std::string& key, bool fallback) const { return boolean(key).value_or(fallback); }
  std::string string(const std::string& key, const std::string& fallback) const { return string(key).value_or(fallback); }

  // True when the store holds the value afterwards: a value already stored writes nothing.
  bool set(const std::string& key, Json value);
  bool remove(const std::string& key);
  // Read-modify-write of the whole store under the process-wide lock; written when `change`
  // returns true and the store differs. False when the write failed.
  bool update(const std::function<bool(Json& root)>& change);
  // update() on the stored object itself, without its copy: for small changes to a large store
  // that someone waits for (a new pairing). `change` returns false only when it changed nothing,
  // and true only when it changed something: nothing compares the result. When the write fails
  // the store is read from the file again, so nothing that is not on disk stays. `keys` are the
  // top-level keys `change` may touch (keysWritten); none given: any.
  bool edit(const std::function<bool(Json& root)>& change, const std::vector<std::string>& keys = {});
  // edit() that names, for each object value it may change, the entries it may have changed,
  // added or removed (top-level key → entry keys): only their text in the file is made again.
  // Those keys are the only top-level keys `change` may touch.
  using Entries = std::map<std::string, std::vector<std::string>, std::less<>>;
  bool editEntries(const std::function<bool(Json& root, Entries& entries)>& change);

  // Changes whenever the stored object may have: callers that keep something made from it
  // (the device list) make it again only then.
  uint64_t generation() const;
  // The generation of the object held now, without looking at the file: under lock(), right after
  // a write, the number that write made.
  uint64_t heldGeneration() const;
  // The top-level keys the write that made `generation` changed, when this instance made it and
  // knows them, for the last few writes; nothing for a file read from disk or an untold change.
  // With it a caller that keeps something made from a few keys skips the others' writes.
  std::optional<std::vector<std::string>> keysWritten(uint64_t generation) const;

  // Values that a damaged file must not leave at their built-in defaults, and what to tell the
  // user when they had to be put back (remote access stays off).
  void setAfterDamage(Json values, std::string note);

  const std::filesystem::path& file() const { return file_; }
  std::filesystem::path backupFile() const;
  // The one process-wide lock over every settings file; callers may hold it across several calls.
  static std::recursive_mutex& lock();

 private:
  // An empty object when the file is missing; `damaged` tells a file that is there but holds no
  // JSON object (and what is given instead).
  const Json& load(bool* damaged = nullptr) const;
  Json recover() const;
  void moveAside();
  bool store(Json root);
  bool editIn(const std::function<bool(Json& root, Entries& entries)>& change,
              std::optional<std::vector<std::string>> keys, bool named);
  // Writes `root` (which is or becomes `cached_`) to the file; on failure the cache is read again.
  // `keys`: the top-level keys that differ from the object held before, when known; `entries`:
  // for some of them, the only entries that may differ.
  bool write(const Json& root, std::optional<std::vector<std::string>> keys = std::nullopt,
             const Entries* entries = nullptr);
  // A fingerprint of each top-level value of `cached_`, kept until the object changes: update()
  // tells by them what its change touched, without copying a large store first.
  using Prints = std::map<std::string, uint64_t, std::less<>>;
  const Prints& prints() const;
  // The file's text for `root`, exactly as its dump with an indent of two, appended to `out`.
  // The text of each object value is kept with its entries (a login changes one pairing of
  // thousands, and the device waits for the write): entries named in `entries` are made again
  // in place, other values that `changed` does not name are taken as they were when they still
  // describe the object held, and the rest are walked, each entry made again only when it differs
  // from the one written before.
  void text(const Json& root, std::string& out, const std::vector<std::string>* changed, const Entries* entries) const;
  std::filesystem::path file_;
  Json afterDamage_ = Json::object();
  std::string afterDamageNote_;

  // What the file on disk was when `cached_` was parsed from it (or written from it).
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stampNow() const;
  // A stamp no later than its file system's time granularity before the last check cannot tell
  // a change made within that time: the content is compared then.
  bool racy(const Stamp& stamp) const;
  mutable std::optional<Stamp> stamp_;
  mutable int64_t checkedAtNs_ = 0;  // wall time just before `cachedText_` was read or written
  mutable std::filesystem::path cachedFile_;
  mutable std::string cachedText_;
  // The text written before `cachedText_`, its memory kept for the next: a fresh megabyte costs
  // more in page faults than its making.
  std::string spare_;
  mutable Json cached_ = Json::object();
  mutable bool cachedDamaged_ = false;
  mutable uint64_t generation_ = 0;
  mutable std::optional<Prints> prints_;
  struct Written {
    uint64_t generation;
    std::vector<std::string> keys;
  };
  mutable std::deque<Written> written_;  // the last writes, oldest first
  // The text of one object value in the file, each entry as ",\n    <key>: <value>" one after
  // another, with the value each was made from and where it starts.
  struct Block {
    std::string text;
    std::vector<std::string> keys;  // in the object's order
    std::vector<Json> values;
    std::vector<size_t> starts;
    bool exact = false;  // describes the value `cached_` holds now
  };
  // Made again in place for the `names` given; false when the block then does not match `value`
  // in its keys (a change that named too few), and must be walked.
  bool splice(Block& block, const Json& value, const std::vector<std::string>& names) const;
  void rebuild(Block& block, const Json& value) const;
  void forgetExact() const;
  mutable std::map<std::string, Block, std::less<>> blocks_;
  std::string failure_;  // the last write failure told, until a write succeeds
};

}  // namespace LH
