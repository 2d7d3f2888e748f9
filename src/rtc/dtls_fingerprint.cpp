#include "rtc/dtls_fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/check.h"

namespace kestrovan::rtc {
namespace {

struct AlgorithmInfo {
  FingerprintAlgorithm algorithm;
  std::string_view name;
  size_t size;
  int strength;  // higher is preferred when several are offered
};

constexpr std::array<AlgorithmInfo, 5> kAlgorithms{{
    {FingerprintAlgorithm::Sha1, "sha-1", 20, 1},
    {FingerprintAlgorithm::Sha224, "sha-224", 28, 2},
    {FingerprintAlgorithm::Sha256, "sha-256", 32, 3},
    {FingerprintAlgorithm::Sha384, "sha-384", 48, 4},
    {FingerprintAlgorithm::Sha512, "sha-512", 64, 5},
}};

const AlgorithmInfo& info(FingerprintAlgorithm algorithm) {
  for (const auto& a : kAlgorithms)
    if (a.algorithm == algorithm)
      return a;
  NOTREACHED();
}

const EVP_MD* digest_of(FingerprintAlgorithm algorithm) {
  switch (algorithm) {
    case FingerprintAlgorithm::Sha1:
      return EVP_sha1();
    case FingerprintAlgorithm::Sha224:
      return EVP_sha224();
    case FingerprintAlgorithm::Sha256:
      return EVP_sha256();
    case FingerprintAlgorithm::Sha384:
      return EVP_sha384();
    case FingerprintAlgorithm::Sha512:
      return EVP_sha512();
  }
  NOTREACHED();
}

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

std::string_view fingerprint_algorithm_name(FingerprintAlgorithm algorithm) {
  return info(algorithm).name;
}

size_t fingerprint_digest_size(FingerprintAlgorithm algorithm) {
  return info(algorithm).size;
}

Result<DtlsFingerprint, std::string> DtlsFingerprint::parse(std::string_view value) {
  // RFC 8122 section 5: fingerprint-attribute = "fingerprint" ":" hash-func SP fingerprint,
  // fingerprint = 2UHEX *(":" 2UHEX). Lower-case hex is accepted as browsers send it.
  auto space = value.find(' ');
  if (space == std::string_view::npos)
    return Err{std::string("no space after the hash name")};
  std::string name;
  for (char c : value.substr(0, space))
    name.push_back(ascii_lower(c));
  if (name.empty())
    return Err{std::string("empty hash name")};
  const AlgorithmInfo* found = nullptr;
  for (const auto& a : kAlgorithms)
    if (a.name == name)
      found = &a;
  if (!found)
    return Err{"unsupported hash function \"" + name + "\""};

  std::string_view hex = value.substr(space + 1);
  DtlsFingerprint out{found->algorithm, {}};
  size_t pos = 0;
  while (true) {
    if (hex.size() - pos < 2)
      return Err{std::string("digest is not colon-separated hex pairs")};
    auto hi = hex_value(hex[pos]);
    auto lo = hex_value(hex[pos + 1]);
    if (!hi || !lo)
      return Err{std::string("digest is not colon-separated hex pairs")};
    out.digest.push_back(static_cast<std::byte>(*hi * 16 + *lo));
    pos += 2;
    if (pos == hex.size())
      break;
    if (hex[pos] != ':')
      return Err{std::string("digest is not colon-separated hex pairs")};
    ++pos;
  }
  if (out.digest.size() != found->size)
    return Err{"a " + name + " digest has " + std::to_string(found->size) + " bytes, not " +
               std::to_string(out.digest.size())};
  return out;
}

DtlsFingerprint DtlsFingerprint::of_certificate(ByteSpan der, FingerprintAlgorithm algorithm) {
  DtlsFingerprint out{algorithm, Bytes(fingerprint_digest_size(algorithm))};
  unsigned int size = 0;
  CHECK(EVP_Digest(der.data(), der.size(), reinterpret_cast<unsigned char*>(out.digest.data()),
                   &size, digest_of(algorithm), nullptr) == 1);
  CHECK(size == out.digest.size());
  return out;
}

std::string DtlsFingerprint::text() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(fingerprint_algorithm_name(algorithm));
  out.push_back(' ');
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i)
      out.push_back(':');
    auto b = static_cast<uint8_t>(digest[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool certificate_matches(ByteSpan der, const std::vector<DtlsFingerprint>& fingerprints) {
  const AlgorithmInfo* best = nullptr;
  for (const auto& f : fingerprints) {
    const auto& i = info(f.algorithm);
    if (!best || i.strength > best->strength)
      best = &i;
  }
  if (!best)
    return false;
  auto actual = DtlsFingerprint::of_certificate(der, best->algorithm);
  bool matched = false;
  for (const auto& f : fingerprints) {
    if (f.algorithm != best->algorithm || f.digest.size() != actual.digest.size())
      continue;
    // Not secret, but compared in constant time all the same.
    if (CRYPTO_memcmp(f.digest.data(), actual.digest.data(), actual.digest.size()) == 0)
      matched = true;
  }
  return matched;
}

}  // namespace kestrovan::rtc
