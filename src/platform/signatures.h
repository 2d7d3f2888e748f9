// The signatures family: who signed a program file, as Windows' trust check (WinVerifyTrust with
// the generic Authenticode policy, no revocation check, no user interface) sees it.
//
// An embedded signature is the Authenticode PKCS#7 in the file's certificate table: its digest of
// the file must match the file as it is, its signer's signature must verify, and the signer's
// chain must end at a root the machine trusts. A catalog signature is the signer of a security
// catalog that lists the file's hash.
//
// Failures carry the trust result as an HRESULT in SysError::code (the codes below).
// Thread-safe; blocking (reads and hashes the whole file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/outcome.h"

namespace kestrovan::platform {

enum class SignatureSource : uint8_t { Embedded, Catalog };

struct Signer {
  // The certificate's subject and issuer as X.500 texts, the way CertNameToStrW writes them with
  // CERT_X500_NAME_STR: the relative names last-encoded first, joined by ", ", values that hold a
  // separator written between double quotes ("O=Example, CN=\"Example, Inc.\"").
  std::string subject;
  std::string issuer;
  // SHA-1 of the certificate, 40 lower-case hex digits.
  std::string thumbprint;
  bool operator==(const Signer&) const = default;
};

// Trust results (WinVerifyTrust) and the one catalog lookup failure.
namespace win {
inline constexpr int32_t kTrustNoSignature =
    static_cast<int32_t>(0x800b0100);  // TRUST_E_NOSIGNATURE
inline constexpr int32_t kTrustSubjectFormUnknown =
    static_cast<int32_t>(0x800b0003);  // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr int32_t kTrustBadDigest = static_cast<int32_t>(0x80096010);  // TRUST_E_BAD_DIGEST
inline constexpr int32_t kTrustUntrustedRoot =
    static_cast<int32_t>(0x800b0109);                                        // CERT_E_UNTRUSTEDROOT
inline constexpr int32_t kTrustExpired = static_cast<int32_t>(0x800b0101);   // CERT_E_EXPIRED
inline constexpr int32_t kTrustRevoked = static_cast<int32_t>(0x800b010c);   // CERT_E_REVOKED
inline constexpr int32_t kTrustChaining = static_cast<int32_t>(0x800b010a);  // CERT_E_CHAINING
// No catalog lists the file (ERROR_NOT_FOUND from the catalog lookup).
inline constexpr int32_t kNotInCatalog = 1168;
}  // namespace win

class Signatures {
 public:
  virtual ~Signatures() = default;
  // The signer of `path` by its embedded signature or by a catalog. An unreadable file is
  // SysError with the file's error (2, 5, ...); a file that is no program is
  // kTrustSubjectFormUnknown; a program without a signature kTrustNoSignature; a catalog that does
  // not list the file kNotInCatalog.
  virtual Outcome<Signer> verify(const std::filesystem::path& path, SignatureSource source) = 0;
};

}  // namespace kestrovan::platform
