#include "QuicTestIdentity.h"

#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

#include "base/Encoding.h"

namespace LHTest {

QuicTestIdentity makeQuicTestIdentity(const std::string& commonName) {
  auto key = LH::Crypto::P256Key::generate();
  if (!key) throw std::runtime_error("P-256 key generation failed");
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  LH::Bytes serial = LH::Crypto::randomBytes(8);
  serial[0] = (serial[0] & 0x7f) | 0x01;
  time_t now = time(nullptr);
  gnutls_datum_t der{nullptr, 0};
  int rv = gnutls_x509_crt_set_version(crt, 3);
  if (rv == 0) rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt, now - 3600);
  if (rv == 0) rv = gnutls_x509_crt_set_expiration_time(crt, now + 365 * 86400);
  if (rv == 0)
    rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, commonName.data(), commonName.size());
  if (rv == 0) rv = gnutls_x509_crt_set_key(crt, key->native());
  if (rv == 0) rv = gnutls_x509_crt_sign2(crt, crt, key->native(), GNUTLS_DIG_SHA256, 0);
  if (rv == 0) rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  gnutls_x509_crt_deinit(crt);
  if (rv != 0) throw std::runtime_error(std::string("certificate: ") + gnutls_strerror(rv));
  LH::Bytes bytes(der.data, der.data + der.size);
  gnutls_free(der.data);
  std::string fingerprint = LH::hex(LH::Crypto::sha256(bytes));
  return QuicTestIdentity{std::move(bytes), std::move(*key), std::move(fingerprint)};
}

}  // namespace LHTest
