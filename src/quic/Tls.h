#pragma once
#include <gnutls/gnutls.h>

#include <optional>
#include <string>

#include "base/Bytes.h"
#include "base/Crypto.h"

namespace LH::Quic {

// The endpoint's TLS: TLS 1.3 only, ALPN "lh1" required, the identity's certificate, no client
// certificate, no session tickets and no early data.

// Loads the certificate and key into new credentials; the error's description when they do not
// load (credentials are then left empty).
std::optional<std::string> makeCredentials(const Bytes& certificateDer, const Crypto::P256Key& key,
                                           gnutls_certificate_credentials_t& credentials);
// A server session for one connection. False when it cannot be made or set up; tls is set
// whenever the session was made, for the caller to free.
bool makeServerSession(gnutls_session_t& tls, gnutls_certificate_credentials_t credentials);
// Whether the finished handshake agreed on "lh1".
bool agreedOnAlpn(gnutls_session_t tls);

}  // namespace LH::Quic
