#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace LH {
class SecretStore;
}

// The devices paired with this host, kept in the user defaults as token hashes only. An entry
// that cannot be read (another type) is skipped, said once in the log, and kept in the file.
namespace LH::Pairings {

struct Device {
  std::string id;                       // the token hash
  std::string name;                     // the device name as sent, without the short-id suffix
  std::optional<double> lastUsed;       // seconds since 1970
  std::optional<std::string> shortId;   // of the stored device id
  bool operator==(const Device&) const = default;
};

// A new device token for a device that just authenticated with a code. A device id, also an
// empty one, replaces the earlier pairings of that id. "" when the pairing could not be saved:
// a token handed out then would be refused after the next start.
std::string add(const std::string& name, const std::optional<std::string>& deviceId);
// After a token authentication: refreshes name, id and last use; unknown tokens change nothing.
void touch(const std::string& token, const std::string& name, const std::optional<std::string>& deviceId);
// touch() on a thread of its own: with thousands of pairings the write costs more than the rest
// of a login, and nothing in the login waits for the last use. flushTouches() waits for those posted.
void touchLater(const std::string& token, const std::string& name, const std::optional<std::string>& deviceId);
void flushTouches();
bool isPaired(const std::string& token);
// Newest use first; devices without a use time last.
std::vector<Device> devices();
// A number that changes whenever devices() would answer differently (a pairing added, touched,
// renamed or revoked here, or the file changed by another process) and stays put otherwise, also
// when other settings change: a caller that keeps the list copies it again only then. Cheap
// while the store is unchanged.
uint64_t generation();
// What changed in the list since its `generation` was `since`: each device changed, added or
// removed, with where it stands now. Applied to the list as it was then (the changed ids taken
// out, then the present ones put in at their places, lowest first) it gives devices(). Nothing
// when that is not known (the file changed by another process, or too many changes since): the
// caller takes devices() whole then.
struct Change {
  std::string id;
  std::optional<Device> device;  // nothing: removed
  size_t index = 0;              // in devices() now
  bool operator==(const Change&) const = default;
};
struct Changes {
  uint64_t generation = 0;  // of the list now
  std::vector<Change> devices;
};
std::optional<Changes> changesSince(uint64_t since);
void revoke(const std::string& id);
// Removes every device and forgets "lookupKey".
void revokeAll();

// The identifier stored under `key`, or a new 32-character one when none longer than 15
// characters is stored. "hostSecret" lives in the secret store when one takes it without a
// prompt, else plain in the settings, where it is then read without asking the store again.
// Any thread; never prompts; bounded by the store's time-out. "" only for a secret kept in the
// store that cannot be read now (a new one would lose the rendezvous registration).
std::string storedRandom(const std::string& key);
// True for a stored text that storedRandom() keeps (more than 15 characters).
bool keepsStoredRandom(const std::string& text);
std::string storedRandom(const std::string& key, SecretStore& secrets);

// True once for the pending registration code while it is valid (Invite.cpp).
bool redeemInvite(const std::string& code);
bool redeemInvite(const std::string& code, double now);

// The lock of every read-modify-write here and of storing a new pending registration code.
std::recursive_mutex& lock();

// Called (on the calling thread, outside the lock) with the token hashes of devices that were
// just revoked, so their running sessions can end. Set by the session server.
void setOnRevoked(std::function<void(const std::vector<std::string>& tokenHashes)> hook);

// Called after a redemption to clear the shown registration code on the main thread.
void setOnInviteRedeemed(std::function<void()> hook);

// "last" as written: the shortest decimal that reads back, always with a fraction digit.
std::string formatLast(double seconds);
// The whole text as a decimal float; nothing for blanks, trailing characters or non-finite values.
std::optional<double> parseLast(const std::string& text);

}  // namespace LH::Pairings
