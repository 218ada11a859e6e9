/*
 * Wraps GnuTLS for random bytes, hashes, HMAC, HKDF, ChaCha20-Poly1305 sealing and P-256 ECDSA
 * keys, all over Bytes. Failures return an empty Bytes or nullopt, except a failing random source,
 * which aborts the process. P256Key exchanges its key in a 97-byte raw form: the byte 0x04, then
 * x, y and the private scalar, 32 bytes each. raw() builds that form, and publicPoint() cuts it to
 * the 65-byte point that verifyP256Sha256 expects.
 */
#include "base/Crypto.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace LH::Crypto {
namespace {

gnutls_datum_t datum(const Bytes& b) {
  // No copy is made: the datum points into b's storage, so b must outlive every use of it.
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), unsigned(b.size())};
}

// GnuTLS hands big integers with leading zeros stripped or an extra sign byte: make them 32 bytes.
Bytes fixed32(const gnutls_datum_t& d) {
  Bytes out(32, 0);
  size_t n = d.size;
  const unsigned char* p = d.data;
  // Drops leading bytes beyond 32, such as a sign byte, and right-aligns shorter values, so a
  // 31-byte value gets one leading zero.
  while (n > 32) {
    ++p;
    --n;
  }
  std::memcpy(out.data() + (32 - n), p, n);
  return out;
}

struct Datum {
  gnutls_datum_t d{nullptr, 0};
  // Frees the buffer GnuTLS allocated when the holder goes out of scope, early returns included.
  ~Datum() { gnutls_free(d.data); }
};

}  // namespace

Bytes randomBytes(size_t count) {
  Bytes out(count);
  // A count of zero skips the call. If the source fails, the process stops instead of returning
  // bytes that were never filled.
  if (count && gnutls_rnd(GNUTLS_RND_KEY, out.data(), count) != 0) {
    std::fputs("lumenhaven: the secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

Bytes sha256(const uint8_t* data, size_t size) {
  Bytes out(32);
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data, size, out.data());
  return out;
}

Bytes md5(std::string_view data) {
  Bytes out(16);
  gnutls_hash_fast(GNUTLS_DIG_MD5, data.data(), data.size(), out.data());
  return out;
}

Bytes hmacSha1(const Bytes& key, const Bytes& data) {
  Bytes out(20);
  gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), data.data(), data.size(), out.data());
  return out;
}

Bytes hkdfSha256(const Bytes& ikm, const Bytes& salt, const Bytes& info, size_t length) {
  Bytes prk(32);
  gnutls_datum_t k = datum(ikm), s = datum(salt), i = datum(info);
  Bytes out(length);
  // Either stage failing gives an empty result; the 32-byte intermediate key is the size of a
  // SHA-256 output.
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &k, &s, prk.data()) != 0) return {};
  gnutls_datum_t p = datum(prk);
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &p, &i, out.data(), length) != 0) return {};
  return out;
}

Bytes chachaSeal(const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
  if (key.size() != 32 || nonce.size() != 12) return {};
  gnutls_aead_cipher_hd_t h = nullptr;
  gnutls_datum_t k = datum(key);
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_CHACHA20_POLY1305, &k) != 0) return {};
  // The output holds the ciphertext followed by the 16-byte Poly1305 tag, whose size is the 16
  // passed to the call.
  Bytes out(plaintext.size() + 16);
  size_t outLen = out.size();
  int rc = gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), aad.data(), aad.size(), 16,
                                      plaintext.data(), plaintext.size(), out.data(), &outLen);
  // The handle is released before the result is checked, so both the success and the failure path
  // free it.
  gnutls_aead_cipher_deinit(h);
  if (rc != 0) return {};
  out.resize(outLen);
  return out;
}

std::optional<Bytes> chachaOpen(const Bytes& key, const Bytes& nonce, const Bytes& sealed, const Bytes& aad) {
  // A sealed input shorter than the 16-byte tag cannot be opened.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  gnutls_aead_cipher_hd_t h = nullptr;
  gnutls_datum_t k = datum(key);
  if (gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_CHACHA20_POLY1305, &k) != 0) return std::nullopt;
  // The buffer is sized to the sealed input and then trimmed to outLen, which is 16 bytes shorter
  // on success.
  Bytes out(sealed.size());
  size_t outLen = out.size();
  int rc = gnutls_aead_cipher_decrypt(h, nonce.data(), nonce.size(), aad.data(), aad.size(), 16,
                                      sealed.data(), sealed.size(), out.data(), &outLen);
  gnutls_aead_cipher_deinit(h);
  if (rc != 0) return std::nullopt;
  out.resize(outLen);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // A length mismatch returns at once; only equal-length contents go through gnutls_memcmp.
  if (a.size() != b.size()) return false;
  return gnutls_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<P256Key> P256Key::generate() {
  gnutls_x509_privkey_t k = nullptr;
  if (gnutls_x509_privkey_init(&k) != 0) return std::nullopt;
  if (gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) != 0) {
    gnutls_x509_privkey_deinit(k);
    return std::nullopt;
  }
  return P256Key(k);
}

std::optional<P256Key> P256Key::fromRaw(const Bytes& raw) {
  if (raw.size() != 97 || raw[0] != 0x04) return std::nullopt;
  // Splits the raw form: x is bytes 1 to 32, y is bytes 33 to 64 and d is bytes 65 to 96.
  Bytes x(raw.begin() + 1, raw.begin() + 33), y(raw.begin() + 33, raw.begin() + 65), d(raw.begin() + 65, raw.end());
  gnutls_x509_privkey_t k = nullptr;
  if (gnutls_x509_privkey_init(&k) != 0) return std::nullopt;
  gnutls_datum_t dx = datum(x), dy = datum(y), dd = datum(d);
  // The import alone is not enough; verify_params must also accept the key, or the key is freed
  // and nullopt returned.
  if (gnutls_x509_privkey_import_ecc_raw(k, GNUTLS_ECC_CURVE_SECP256R1, &dx, &dy, &dd) != 0 ||
      gnutls_x509_privkey_verify_params(k) != 0) {
    gnutls_x509_privkey_deinit(k);
    return std::nullopt;
  }
  return P256Key(k);
}

Bytes P256Key::raw() const {
  gnutls_ecc_curve_t curve;
  Datum x, y, d;
  if (gnutls_x509_privkey_export_ecc_raw(key_.get(), &curve, &x.d, &y.d, &d.d) != 0) return {};
  Bytes out{0x04};
  for (const auto* part : {&x.d, &y.d, &d.d}) {
    Bytes f = fixed32(*part);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

Bytes P256Key::publicPoint() const {
  Bytes r = raw();
  // An export failure leaves raw() empty, and the result is then empty as well.
  if (r.size() != 97) return {};
  r.resize(65);
  return r;
}

std::optional<Bytes> P256Key::signSha256(const Bytes& data) const {
  gnutls_privkey_t pk = nullptr;
  if (gnutls_privkey_init(&pk) != 0) return std::nullopt;
  std::optional<Bytes> result;
  if (gnutls_privkey_import_x509(pk, key_.get(), 0) == 0) {
    Datum sig;
    gnutls_datum_t in = datum(data);
    // The signature is copied out before the Datum frees GnuTLS's buffer.
    if (gnutls_privkey_sign_data(pk, GNUTLS_DIG_SHA256, 0, &in, &sig.d) == 0)
      result = Bytes(sig.d.data, sig.d.data + sig.d.size);
  }
  gnutls_privkey_deinit(pk);
  return result;
}

bool verifyP256Sha256(const Bytes& publicPoint, const Bytes& data, const Bytes& derSignature) {
  if (publicPoint.size() != 65 || publicPoint[0] != 0x04) return false;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) != 0) return false;
  Bytes x(publicPoint.begin() + 1, publicPoint.begin() + 33), y(publicPoint.begin() + 33, publicPoint.end());
  gnutls_datum_t dx = datum(x), dy = datum(y), in = datum(data), sig = datum(derSignature);
  // Any non-negative result from the verification counts as a valid signature.
  bool ok = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_SECP256R1, &dx, &dy) == 0 &&
            gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_ECDSA_SHA256, 0, &in, &sig) >= 0;
  gnutls_pubkey_deinit(pub);
  return ok;
}

}  // namespace LH::Crypto
