// Certificate fingerprints as SDP carries them (RFC 8122 section 5, "a=fingerprint:"), and the
// check of a DTLS peer certificate against them (RFC 5763 section 5, RFC 8842 section 5).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace kestrovan::rtc {

// The hash functions accepted for verification. MD2 and MD5 are listed by RFC 8122 but are not
// safe to bind a certificate with, so they are refused.
enum class FingerprintAlgorithm { Sha1, Sha224, Sha256, Sha384, Sha512 };

// "sha-256" and so on: the lower-case hash name of RFC 8122.
std::string_view fingerprint_algorithm_name(FingerprintAlgorithm algorithm);
// Digest length in bytes.
size_t fingerprint_digest_size(FingerprintAlgorithm algorithm);

struct DtlsFingerprint {
  FingerprintAlgorithm algorithm = FingerprintAlgorithm::Sha256;
  Bytes digest;  // exactly fingerprint_digest_size(algorithm) bytes

  // Parses the attribute value "sha-256 AB:CD:...": the hash name in any case, one space, and the
  // digest as colon-separated two-digit hex pairs in any case, of exactly the digest's length.
  // The error text says what is wrong; outside input never aborts.
  static Result<DtlsFingerprint, std::string> parse(std::string_view value);

  // The fingerprint of a DER certificate.
  static DtlsFingerprint of_certificate(ByteSpan der, FingerprintAlgorithm algorithm);

  // The normalised text: lower-case hash name, one space, upper-case hex pairs joined by ':'.
  std::string text() const;

  bool operator==(const DtlsFingerprint&) const = default;
};

// Whether a DER certificate matches a remote description's fingerprints. Of the fingerprints
// given, only those of the strongest hash function present count (RFC 8122 section 5), and the
// certificate must match one of them. An empty list matches nothing.
bool certificate_matches(ByteSpan der, const std::vector<DtlsFingerprint>& fingerprints);

}  // namespace kestrovan::rtc
