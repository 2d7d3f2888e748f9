// The self-signed certificate that one peer connection presents in its DTLS handshakes (RFC 8827
// section 6.5: a fresh key per connection, identified to the peer only by its SDP fingerprint).
#pragma once

#include <memory>

#include "base/bytes.h"
#include "platform/clock.h"
#include "rtc/dtls_fingerprint.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace kestrovan::rtc {

// Immutable after creation; shared by the DTLS transports of one connection, usable from any
// thread. The private key never leaves the object.
class DtlsCertificate {
 public:
  // A new ECDSA P-256 key and a certificate over it, signed with SHA-256, valid from a day before
  // `now` for 30 days. Throws Error when OpenSSL fails.
  static std::shared_ptr<const DtlsCertificate> generate(platform::SystemTime now);

  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  const Bytes& der() const { return der_; }
  DtlsFingerprint fingerprint(FingerprintAlgorithm algorithm = FingerprintAlgorithm::Sha256) const;
  // The SDP text of the SHA-256 fingerprint: "sha-256 AB:CD:...".
  std::string sdp_fingerprint() const { return fingerprint().text(); }

  // For the DTLS transport's SSL_CTX; still owned by this object.
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }

 private:
  DtlsCertificate(EVP_PKEY* key, X509* x509);

  EVP_PKEY* key_;
  X509* x509_;
  Bytes der_;
};

}  // namespace kestrovan::rtc
