/*
 * Builds and checks remote registration codes, and seals what they unlock. A code is twelve random
 * characters; it is normalised before it is hashed or turned into a key, so dashes, spaces and
 * case typed by the user do not matter. The lookup hash and the HKDF key both come from the
 * normalised code, and the host details travel as a ChaCha-sealed JSON record of InviteInfo.
 * Redemption compares the presented code's hash with the pending one in the settings and erases it
 * in the same update. A hook set beforehand is then posted to the main thread.
 */
#include "session/Invite.h"

#include <functional>
#include <mutex>

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Encoding.h"
#include "base/Log.h"
#include "base/MainThread.h"
#include "base/Unicode.h"
#include "records/Records.h"
#include "session/Pairings.h"

namespace LH {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Guards gOnInviteRedeemed, which may be set on one thread while a redemption reads it on another.
std::mutex gHookLock;
std::function<void()> gOnInviteRedeemed;

}  // namespace

Json InviteInfo::toJson() const {
  return Json{{"hostId", hostId}, {"lookupKey", lookupKey}, {"certPin", certPin}, {"name", name},
              {"rendezvousURL", rendezvousURL}};
}

std::optional<InviteInfo> InviteInfo::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  InviteInfo info;
  // Each key is paired with the field it fills; one missing or non-string value rejects the whole
  // record, and extra keys are ignored.
  std::pair<const char*, std::string*> fields[] = {{"hostId", &info.hostId},
                                                   {"lookupKey", &info.lookupKey},
                                                   {"certPin", &info.certPin},
                                                   {"name", &info.name},
                                                   {"rendezvousURL", &info.rendezvousURL}};
  for (auto [key, target] : fields) {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    *target = it->get<std::string>();
  }
  return info;
}

namespace Invite {

std::string newCode() {
  Bytes random = Crypto::randomBytes(codeLength);
  std::string code;
  for (size_t i = 0; i < random.size(); ++i) {
    // Dashes go before the fifth and ninth characters, so twelve bytes give three groups of four.
    if (i == 4 || i == 8) code += '-';
    // Each random byte picks a character by its remainder modulo the alphabet's size.
    code += alphabet[random[i] % alphabet.size()];
  }
  return code;
}

std::string normalize(std::string_view text) {
  std::u32string kept;
  // For example, "ab-cd 12" keeps only "ABCD12".
  for (char32_t c : Unicode::decode(Unicode::upper(text)))
    if (Unicode::isLetterOrNumber(c)) kept += c;
  return Unicode::encode(kept);
}

// Counts graphemes after normalising, so "abcd-efgh-jkmn" passes with 12; any Unicode letter or
// number counts, not only the alphabet's.
bool isValidCode(std::string_view text) { return Unicode::graphemeCount(normalize(text)) == codeLength; }

std::string lookupHash(std::string_view code) { return sha256Hex(std::string(lookupPrefix) + normalize(code)); }

Bytes key(std::string_view code) {
  return Crypto::hkdfSha256(bytesOf(normalize(code)), bytesOf(keySalt), bytesOf(keyInfo), 32);
}

std::optional<std::string> seal(const InviteInfo& info, std::string_view code) {
  std::string json;
  try {
    json = info.toJson().dump();  // compact; throws on text that is not UTF-8
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  Bytes k = key(code);
  // Both checks refuse a key or sealed output of another size; the sealed part must be the
  // plaintext plus its 16-byte tag.
  if (k.size() != 32) return std::nullopt;
  Bytes nonce = Crypto::randomBytes(12);
  Bytes sealed = Crypto::chachaSeal(k, nonce, bytesOf(json));
  if (sealed.size() != json.size() + 16) return std::nullopt;
  // The box is the 12-byte nonce followed by ciphertext and tag, the layout open expects.
  Bytes box = nonce;
  box.insert(box.end(), sealed.begin(), sealed.end());
  return base64(box);
}

std::optional<InviteInfo> open(std::string_view blob, std::string_view code) {
  auto box = base64Decode(blob);
  // 28 is the 12-byte nonce plus the 16-byte tag: the box of an empty plaintext.
  if (!box || box->size() < 28) return std::nullopt;
  Bytes nonce(box->begin(), box->begin() + 12), sealed(box->begin() + 12, box->end());
  auto plain = Crypto::chachaOpen(key(code), nonce, sealed);
  if (!plain) return std::nullopt;
  // Parsed without exceptions; malformed JSON comes back as a discarded value.
  Json json = Json::parse(plain->begin(), plain->end(), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return InviteInfo::fromJson(json);
}

}  // namespace Invite

namespace Pairings {

void setOnInviteRedeemed(std::function<void()> hook) {
  std::lock_guard g(gHookLock);
  gOnInviteRedeemed = std::move(hook);
}

bool redeemInvite(const std::string& code) { return redeemInvite(code, Clock::system().now()); }

bool redeemInvite(const std::string& code, double now) {
  std::string presented = Invite::lookupHash(code);
  bool redeemed = false;
  // Settings::update holds the lock that storing a new pending code takes as well.
  // A redemption that cannot be written is refused, or the code would work twice.
  bool written = Settings::shared().update([&](Json& root) {
    auto hash = root.find("inviteHash");
    if (hash == root.end() || !hash->is_string()) return false;
    double expires = 0;
    // A missing or non-numeric expiry stays 0; the negated comparison then refuses it, as it does
    // NaN.
    if (auto e = root.find("inviteExpires"); e != root.end() && e->is_number()) expires = e->get<double>();
    if (!(expires > now)) return false;
    if (!Crypto::constantTimeEqual(presented, hash->get<std::string>())) return false;
    // Erasing both keys inside the same update makes the code single-use.
    root.erase("inviteHash");
    root.erase("inviteExpires");
    redeemed = true;
    return true;
  });
  // Both must hold: a match that was not written is refused.
  if (!redeemed || !written) return false;
  std::function<void()> hook;
  {
    std::lock_guard g(gHookLock);
    hook = gOnInviteRedeemed;
  }
  if (hook) MainThread::shared().post(hook);
  hostLog("外出先から登録するコードが使われました");
  return true;
}

}  // namespace Pairings
}  // namespace LH
