#pragma once
#include <string>

#include "base/Bytes.h"
#include "base/Crypto.h"

namespace LHTest {

// A self-signed P-256 certificate made for one test run, like the host's own identity.
struct QuicTestIdentity {
  LH::Bytes certificateDer;
  LH::Crypto::P256Key key;
  std::string fingerprint;  // SHA-256 of the DER bytes, lowercase hex
};

QuicTestIdentity makeQuicTestIdentity(const std::string& commonName = "Lumenhaven test host");

}  // namespace LHTest
