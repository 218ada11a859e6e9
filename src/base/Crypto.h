#pragma once
#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/Bytes.h"

// Thin wrappers over GnuTLS: the one crypto library of the program.
namespace LH::Crypto {

// Secure random bytes. A failing random source aborts the process: nothing may go on
// with predictable tokens.
Bytes randomBytes(size_t count);

Bytes sha256(const uint8_t* data, size_t size);
inline Bytes sha256(const Bytes& b) { return sha256(b.data(), b.size()); }
inline Bytes sha256(std::string_view s) { return sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
Bytes md5(std::string_view data);
Bytes hmacSha1(const Bytes& key, const Bytes& data);
Bytes hkdfSha256(const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t length);

// ChaCha20-Poly1305 with a 32-byte key and a 12-byte nonce; the result is ciphertext then the 16-byte tag.
Bytes chachaSeal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad = {});
// Nothing when the key, nonce or tag do not fit.
std::optional<Bytes> chachaOpen(const Bytes& key, const Bytes& nonce, const Bytes& sealed, const Bytes& aad = {});

// Compares in time that depends on the lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b);

// A P-256 private key.
class P256Key {
 public:
  static std::optional<P256Key> generate();
  // The 97-byte external form: 04, X, Y, D (32 bytes each).
  static std::optional<P256Key> fromRaw(const Bytes& raw);

  Bytes raw() const;          // 97 bytes as above
  Bytes publicPoint() const;  // 65 bytes: 04, X, Y
  // ECDSA over SHA-256, DER-encoded (SEQUENCE of r and s).
  std::optional<Bytes> signSha256(const Bytes& data) const;

  gnutls_x509_privkey_t native() const { return key_.get(); }

 private:
  struct Free {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
  };
  explicit P256Key(gnutls_x509_privkey_t k) : key_(k, Free{}) {}
  std::shared_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>> key_;
};

// Verifies a DER ECDSA-SHA256 signature against a 65-byte uncompressed P-256 point.
bool verifyP256Sha256(const Bytes& publicPoint, const Bytes& data, const Bytes& derSignature);

}  // namespace LH::Crypto
