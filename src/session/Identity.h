#pragma once
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Bytes.h"
#include "base/Crypto.h"

namespace LH {

class SecretStore;

// The host's TLS identity: one self-signed P-256 certificate and its key.
struct Identity {
  Crypto::P256Key key;
  Bytes certificate;                                                 // DER
  std::shared_ptr<std::remove_pointer_t<gnutls_x509_crt_t>> parsed;  // the same certificate, parsed

  // SHA-256 of the DER as 64 lowercase hex characters: what clients pin.
  std::string fingerprint() const;
  // Installs certificate and key into TLS credentials; a GnuTLS error code (0 on success).
  int applyTo(gnutls_certificate_credentials_t credentials) const;
};

std::string certificateFingerprint(const Bytes& der);

// DER writer: tag, shortest definite length (up to 65,535 bytes of content), content.
Bytes derTLV(uint8_t tag, const Bytes& content);
Bytes derSequence(const std::vector<Bytes>& elements);
Bytes derGeneralizedTime(std::string_view text);

// $XDG_DATA_HOME/Lumenhaven/identity.plist; the folder is made (0700) when missing.
std::filesystem::path identityFileURL();

// A new key (97-byte plain form) and its self-signed certificate.
std::optional<std::pair<Bytes, Bytes>> makeSelfSignedCertificate();
// Nothing when the key or the certificate is rejected, or the key is not the certificate's.
std::optional<Identity> makeIdentity(const Bytes& key, const Bytes& cert);

// Reads identity.plist, or makes, stores and logs a new identity when the file is missing
// or unusable. A key kept in a secret store that cannot be read now (no service, a locked
// keyring, no answer in time) gives nothing and leaves the file alone, so a locked keyring never
// changes the fingerprint clients pinned. A plain key in the file is read without asking the store.
std::optional<Identity> loadOrCreateIdentity(SecretStore& secrets);
std::optional<Identity> loadOrCreateIdentity();  // with SecretStore::shared()

// The secret-store entry that holds the identity's key.
inline constexpr const char* identityKeySecretName = "identity-key";

}  // namespace LH
