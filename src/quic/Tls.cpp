/*
 * Sets up GnuTLS for the endpoint: credentials from a DER certificate and a P-256 key,
 * per-connection server sessions limited by the priority string and ALPN, and a check of the
 * protocol the handshake chose.
 */
#include "quic/Tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string_view>

namespace LH::Quic {
namespace {

// Allows TLS 1.3 alone and turns off the middlebox compatibility mode, which QUIC does not use.
constexpr const char* tlsPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr std::string_view alpn = "lh1";

}  // namespace

std::optional<std::string> makeCredentials(const Bytes& certificateDer, const Crypto::P256Key& key,
                                           gnutls_certificate_credentials_t& credentials) {
  gnutls_x509_crt_t certificate = nullptr;
  gnutls_datum_t der{const_cast<unsigned char*>(certificateDer.data()), unsigned(certificateDer.size())};
  int rv = gnutls_certificate_allocate_credentials(&credentials);
  if (rv == 0) rv = gnutls_x509_crt_init(&certificate);
  if (rv == 0) rv = gnutls_x509_crt_import(certificate, &der, GNUTLS_X509_FMT_DER);
  if (rv == 0) rv = gnutls_certificate_set_x509_key(credentials, &certificate, 1, key.native());
  // The certificate handle is released on every path, success or failure, once the steps are done.
  if (certificate) gnutls_x509_crt_deinit(certificate);
  if (rv != 0) {
    // On failure credentials end up null, so the caller never holds a half-built set.
    if (credentials) gnutls_certificate_free_credentials(credentials);
    credentials = nullptr;
    return std::string("証明書が使えません（") + gnutls_strerror(rv) + "）";
  }
  return std::nullopt;
}

bool makeServerSession(gnutls_session_t& tls, gnutls_certificate_credentials_t credentials) {
  // No session tickets and no early data: nothing a client could replay.
  if (gnutls_init(&tls, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    tls = nullptr;
    return false;
  }
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())), unsigned(alpn.size())};
  // Each step runs only if the one before it succeeded, in this order: priorities, ngtcp2's QUIC
  // hooks, credentials, then mandatory ALPN.
  return !(gnutls_priority_set_direct(tls, tlsPriority, nullptr) != 0 || ngtcp2_crypto_gnutls_configure_server_session(tls) != 0 ||
           gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0 ||
           gnutls_alpn_set_protocols(tls, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0);
}

// False when no protocol was selected, as well as when a different one was.
bool agreedOnAlpn(gnutls_session_t tls) {
  gnutls_datum_t selected{};
  return gnutls_alpn_get_selected_protocol(tls, &selected) == 0 &&
         std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

}  // namespace LH::Quic
