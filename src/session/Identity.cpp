/*
 * Builds, stores and reloads the host's TLS identity. makeSelfSignedCertificate generates a P-256
 * key and writes its certificate by hand with derTLV and derSequence, and makeIdentity loads a key
 * and certificate into GnuTLS and rejects the pair unless the certificate's point is the key's.
 * loadOrCreateIdentity reads identity.plist, a binary plist of the data values "key" and "cert",
 * resolving a key written as the prefix and entry name through the secret store. When the file is
 * missing or unusable, or the store has no such entry, it makes a new identity, keeps the key in
 * the store if it can and otherwise writes it plainly into the 0600 file.
 */
#include "session/Identity.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/Encoding.h"
#include "base/Log.h"
#include "base/Paths.h"
#include "base/StorageHealth.h"
#include "platform/SecretStore.h"

namespace LH {
namespace {

const Bytes ecdsaWithSha256Oid{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const Bytes commonNameOid{0x55, 0x04, 0x03};
const Bytes ecPublicKeyOid{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes prime256v1Oid{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// A key kept in the secret store is written to the file as this prefix and the entry's name.
constexpr std::string_view protectedKeyPrefix = "LHSS1:";

// Copies the characters byte for byte, with no terminator.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The same bytes go inside the signed part and after it, as the two algorithm fields of a
// certificate must agree.
Bytes algorithmIdentifier() { return derSequence({derTLV(0x06, ecdsaWithSha256Oid)}); }

// One SET (tag 0x31) holding one attribute as a UTF8String (0x0C); used as both issuer and
// subject, which makes the certificate self-signed.
Bytes name() {
  Bytes attribute = derSequence({derTLV(0x06, commonNameOid), derTLV(0x0C, bytesOf("Lumenhaven"))});
  return derSequence({derTLV(0x31, attribute)});
}

// Eight random bytes, positive, and with a first byte that is never 0, so the INTEGER is
// minimal DER and strict parsers accept it.
Bytes serialNumber() {
  Bytes serial = Crypto::randomBytes(8);
  // For example, a first byte of 0x80 becomes 0x00 here and is drawn again below.
  serial[0] &= 0x7F;
  while (serial[0] == 0) serial[0] = Crypto::randomBytes(1)[0] & 0x7F;
  return serial;
}

// The first content byte counts the unused bits, 0 because the point and the signature are whole
// bytes.
Bytes bitString(const Bytes& content) { return derTLV(0x03, concat({Bytes{0x00}, content})); }

// An empty file gives empty bytes, not nothing; parseIdentityFile then rejects it.
std::optional<Bytes> readWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Copies the library's buffer and frees it, so the result owns its bytes.
Bytes dataValue(plist_t node) {
  char* value = nullptr;
  uint64_t length = 0;
  plist_get_data_val(node, &value, &length);
  Bytes out(value, value + length);
  std::free(value);
  return out;
}

struct StoredIdentity {
  Bytes key;
  Bytes cert;
};

// A dictionary of data values holding both "key" and "cert"; anything else is unusable.
std::optional<StoredIdentity> parseIdentityFile(const Bytes& data) {
  // plist_from_memory takes a 32-bit length, so larger input is refused rather than cut by the
  // cast.
  if (data.empty() || data.size() > UINT32_MAX) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(data.data()), uint32_t(data.size()), &raw);
  PlistPtr root(raw);
  // A failed parse leaves raw null, so root is empty here.
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
  std::optional<Bytes> key, cert;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root.get(), &it);
  bool allData = true;
  while (it) {
    char* k = nullptr;
    plist_t v = nullptr;
    plist_dict_next_item(root.get(), it, &k, &v);
    if (!k) break;
    std::string keyName(k);
    std::free(k);
    // A value of another type under any key, even an unknown one, makes the whole file unusable;
    // unknown data values are ignored.
    if (!v || plist_get_node_type(v) != PLIST_DATA) {
      allData = false;
      continue;
    }
    if (keyName == "key") key = dataValue(v);
    else if (keyName == "cert") cert = dataValue(v);
  }
  std::free(it);
  if (!allData || !key || !cert) return std::nullopt;
  return StoredIdentity{std::move(*key), std::move(*cert)};
}

// Writes the binary form; nothing when the library returned no buffer.
std::optional<Bytes> serialise(const Bytes& key, const Bytes& cert) {
  PlistPtr dict(plist_new_dict());
  plist_dict_set_item(dict.get(), "key", plist_new_data(reinterpret_cast<const char*>(key.data()), key.size()));
  plist_dict_set_item(dict.get(), "cert", plist_new_data(reinterpret_cast<const char*>(cert.data()), cert.size()));
  char* out = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict.get(), &out, &length);
  if (!out) return std::nullopt;
  Bytes bytes(out, out + length);
  plist_to_bin_free(out);
  return bytes;
}

// Strictly longer than the prefix, so the entry name is never empty; a key equal to the prefix
// alone is taken as a plain key.
bool isProtectedForm(const Bytes& key) {
  return key.size() > protectedKeyPrefix.size() &&
         std::memcmp(key.data(), protectedKeyPrefix.data(), protectedKeyPrefix.size()) == 0;
}

}  // namespace

// For example, 100 bytes of content give tag, 0x64; 200 give tag, 0x81, 0xC8; 300 give tag, 0x82,
// 0x01, 0x2C.
Bytes derTLV(uint8_t tag, const Bytes& content) {
  size_t n = content.size();
  Bytes out{tag};
  if (n < 128) {
    out.push_back(uint8_t(n));
  } else if (n < 256) {
    out.push_back(0x81);
    out.push_back(uint8_t(n));
  } else {
    // Beyond 65,535 bytes the writer has no form; no element of the certificate comes near it.
    out.push_back(0x82);
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes derSequence(const std::vector<Bytes>& elements) {
  Bytes content;
  for (const auto& e : elements) content.insert(content.end(), e.begin(), e.end());
  return derTLV(0x30, content);
}

Bytes derGeneralizedTime(std::string_view text) { return derTLV(0x18, bytesOf(text)); }

std::string certificateFingerprint(const Bytes& der) { return hex(Crypto::sha256(der)); }

std::string Identity::fingerprint() const { return certificateFingerprint(certificate); }

// The parsed certificate goes in as a chain of one, with the key's native handle.
int Identity::applyTo(gnutls_certificate_credentials_t credentials) const {
  gnutls_x509_crt_t crt = parsed.get();
  return gnutls_certificate_set_x509_key(credentials, &crt, 1, key.native());
}

std::filesystem::path identityFileURL() {
  std::filesystem::path dir = Paths::dataDir();
  std::error_code ec;
  // An existing folder keeps its permissions.
  if (!std::filesystem::is_directory(dir, ec)) Paths::ensureDir(dir, 0700);
  return dir / "identity.plist";
}

std::optional<std::pair<Bytes, Bytes>> makeSelfSignedCertificate() {
  auto key = Crypto::P256Key::generate();
  if (!key) return std::nullopt;
  Bytes point = key->publicPoint();
  // 65 bytes is the uncompressed form: a leading 0x04 and two 32-byte coordinates, the form
  // makeIdentity compares.
  if (point.size() != 65) return std::nullopt;

  // Explicit tag [0] around INTEGER 2, which marks an X.509 version 3 certificate.
  Bytes version = derTLV(0xA0, derTLV(0x02, Bytes{0x02}));
  Bytes validity = derSequence({derGeneralizedTime("20250101000000Z"), derGeneralizedTime("20991231235959Z")});
  Bytes spki = derSequence({derSequence({derTLV(0x06, ecPublicKeyOid), derTLV(0x06, prime256v1Oid)}), bitString(point)});
  // Fields in the order X.509 requires for the signed part; the signature is over exactly these
  // bytes.
  Bytes tbs = derSequence({version, derTLV(0x02, serialNumber()), algorithmIdentifier(), name(), validity, name(), spki});

  auto signature = key->signSha256(tbs);
  if (!signature) return std::nullopt;
  Bytes cert = derSequence({tbs, algorithmIdentifier(), bitString(*signature)});
  Bytes raw = key->raw();
  // Matches the 97-byte plain form the header promises and loadOrCreateIdentity stores.
  if (raw.size() != 97) return std::nullopt;
  return std::make_pair(std::move(raw), std::move(cert));
}

std::optional<Identity> makeIdentity(const Bytes& keyBytes, const Bytes& cert) {
  auto key = Crypto::P256Key::fromRaw(keyBytes);
  if (!key) return std::nullopt;
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) != 0) return std::nullopt;
  // Owned from here, so every early return below releases the certificate handle.
  std::shared_ptr<std::remove_pointer_t<gnutls_x509_crt_t>> parsed(crt, gnutls_x509_crt_deinit);
  gnutls_datum_t der{const_cast<unsigned char*>(cert.data()), unsigned(cert.size())};
  if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) != 0) return std::nullopt;

  // A key that is not the certificate's would fail every handshake: treat the pair as unusable.
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{nullptr, 0}, y{nullptr, 0};
  if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) != 0) return std::nullopt;
  // Each coordinate is left-padded to 32 bytes after dropping leading zero bytes; for example, a
  // 33-byte value starting with 0x00 becomes its last 32 bytes, and a value still longer leaves
  // all zeros, rejected through tooLong.
  auto fixed = [](const gnutls_datum_t& d) {
    Bytes out(32, 0);
    size_t n = d.size;
    const unsigned char* p = d.data;
    while (n > 32 && *p == 0) ++p, --n;
    if (n <= 32) std::memcpy(out.data() + 32 - n, p, n);
    return out;
  };
  Bytes certPoint = concat({Bytes{0x04}, fixed(x), fixed(y)});
  bool tooLong = x.size > 33 || y.size > 33;
  // Freed before the check, so neither outcome leaks them.
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (curve != GNUTLS_ECC_CURVE_SECP256R1 || tooLong || certPoint != key->publicPoint()) return std::nullopt;
  return Identity{std::move(*key), cert, std::move(parsed)};
}

std::optional<Identity> loadOrCreateIdentity() { return loadOrCreateIdentity(SecretStore::shared()); }

std::optional<Identity> loadOrCreateIdentity(SecretStore& secrets) {
  std::filesystem::path file = identityFileURL();

  // A read, parse or pairing failure falls through to making a new identity below.
  if (auto data = readWhole(file)) {
    if (auto stored = parseIdentityFile(*data)) {
      Bytes key = stored->key;
      bool usable = true;
      if (isProtectedForm(key)) {
        std::string entry(key.begin() + protectedKeyPrefix.size(), key.end());
        auto lookup = secrets.load(entry);
        if (lookup.status == SecretStore::Status::ok) {
          key = lookup.value;
        } else if (lookup.status == SecretStore::Status::missing) {
          // The store answered that the entry is gone: the file's key cannot be recovered, so a
          // new identity replaces it.
          usable = false;
        } else {
          // Replacing it now would change the pinned fingerprint for a keyring that is merely
          // locked or slow: the file stays as it is for the next start.
          hostLog("証明書の鍵を保管サービスから読めないため、証明書を使えません（" + SecretStore::reason(lookup.status) +
                  "）");
          return std::nullopt;
        }
      }
      if (usable) {
        if (auto identity = makeIdentity(key, stored->cert)) return identity;
      }
    }
  }

  auto made = makeSelfSignedCertificate();
  if (!made) return std::nullopt;
  auto identity = makeIdentity(made->first, made->second);
  if (!identity) return std::nullopt;

  Bytes storedKey = made->first;
  // On success the file holds only the prefix and the entry name, never the key itself.
  auto kept = secrets.store(identityKeySecretName, made->first);
  const bool inStore = kept == SecretStore::Status::ok;
  if (inStore) storedKey = concat({bytesOf(protectedKeyPrefix), bytesOf(identityKeySecretName)});
  auto plist = serialise(storedKey, made->second);
  // Set beforehand so writeFailure has a cause to report when serialisation fails before any write
  // sets errno.
  errno = EIO;
  if (plist && Paths::writeAtomically(file, plist->data(), plist->size(), 0600)) {
    ::chmod(file.c_str(), 0600);
    if (!inStore) hostLog("証明書の鍵は本人だけが読めるファイルに保存します（" + SecretStore::reason(kept) + "）");
    // Clears a storage problem reported by an earlier run.
    StorageHealth::clear("identity");
  } else {
    // Used for this run all the same; the next start cannot find it and makes another.
    std::string failure = Paths::writeFailure(errno);
    hostLog("証明書を保存できません（" + failure + "）。次に起動すると証明書が変わり、端末はつなぎ直しが必要になります");
    StorageHealth::report("identity", "証明書を保存できません（" + failure +
                                          "）。次に起動すると証明書が変わり、端末はつなぎ直しが必要になります");
  }

  std::string fp = identity->fingerprint();
  // Only the first 16 of the 64 hex characters go into the log.
  hostLog("証明書を作りました（指紋 " + fp.substr(0, 16) + "…）");
  return identity;
}

}  // namespace LH
