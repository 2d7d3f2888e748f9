#include "rtc/dtls_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>

#include "base/error.h"

namespace kestrovan::rtc {
namespace {

constexpr auto kValidBefore = std::chrono::hours(24);    // tolerate a peer's slow clock
constexpr auto kValidFor = std::chrono::hours(24 * 30);  // longer than any session
constexpr char kCommonName[] = "kestrovan";

[[noreturn]] void fail(const char* what) {
  throw Error::format("creating the DTLS certificate: {} failed", what);
}

}  // namespace

std::shared_ptr<const DtlsCertificate> DtlsCertificate::generate(platform::SystemTime now) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key)
    fail("EVP_EC_gen");
  X509* x509 = X509_new();
  if (!x509) {
    EVP_PKEY_free(key);
    fail("X509_new");
  }
  // From here on the object owns both and frees them if a later step throws.
  std::shared_ptr<DtlsCertificate> cert(new DtlsCertificate(key, x509));

  if (X509_set_version(x509, 2) != 1)
    fail("X509_set_version");
  // A random positive 63-bit serial (RFC 5280 section 4.1.2.2 allows up to 20 octets).
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
    fail("RAND_bytes");
  serial &= 0x7fffffffffffffffULL;
  BIGNUM* bn = BN_new();
  if (!bn || BN_set_word(bn, serial) != 1 || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x509))) {
    BN_free(bn);
    fail("setting the serial number");
  }
  BN_free(bn);

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto from = static_cast<time_t>(seconds - std::chrono::seconds(kValidBefore).count());
  auto until = static_cast<time_t>(seconds + std::chrono::seconds(kValidFor).count());
  if (!ASN1_TIME_set(X509_getm_notBefore(x509), from) ||
      !ASN1_TIME_set(X509_getm_notAfter(x509), until))
    fail("setting the validity");

  X509_NAME* name = X509_get_subject_name(x509);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x509, name) != 1)
    fail("setting the name");
  if (X509_set_pubkey(x509, key) != 1)
    fail("X509_set_pubkey");
  if (X509_sign(x509, key, EVP_sha256()) == 0)
    fail("X509_sign");

  int size = i2d_X509(x509, nullptr);
  if (size <= 0)
    fail("i2d_X509");
  cert->der_.resize(static_cast<size_t>(size));
  auto* out = reinterpret_cast<unsigned char*>(cert->der_.data());
  if (i2d_X509(x509, &out) != size)
    fail("i2d_X509");
  return cert;
}

DtlsCertificate::DtlsCertificate(EVP_PKEY* key, X509* x509) : key_(key), x509_(x509) {}

DtlsCertificate::~DtlsCertificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

DtlsFingerprint DtlsCertificate::fingerprint(FingerprintAlgorithm algorithm) const {
  return DtlsFingerprint::of_certificate(der_, algorithm);
}

}  // namespace kestrovan::rtc
