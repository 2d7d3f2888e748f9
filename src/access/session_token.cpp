#include "access/session_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <limits>

#include "access/base64url.h"
#include "platform/clock.h"
#include "platform/services.h"
#include "protocol/json_map.h"
#include "protocol/lock_input.h"

namespace kestrovan::access {

namespace json = protocol::json;

namespace {

using json::Omit;
using json::Presence;

constexpr std::string_view kHeader = R"({"typ":"JWT","alg":"HS256"})";
constexpr size_t kSignatureBytes = 32;

struct JwtHeader {
  std::string alg;
  std::optional<std::string> typ;
};

constexpr json::FieldSpec kHeaderFields[] = {
    json::field<&JwtHeader::typ>("typ", Presence::Optional),
    json::field<&JwtHeader::alg>("alg"),
};
constexpr json::RecordSpec kHeaderSpec{"struct Header", kHeaderFields};

constexpr json::FieldSpec kClaimsFields[] = {
    json::field<&Claims::sub>("sub"),
    json::field<&Claims::role>("role"),
    json::field<&Claims::iat>("iat"),
    json::field<&Claims::exp>("exp"),
    json::field<&Claims::pwd>("pwd", Presence::Defaulted),
    json::field<&Claims::mfa, Omit::IfFalse>("mfa", Presence::Defaulted),
    json::field<&Claims::app, Omit::IfFalse>("app", Presence::Defaulted),
    json::field<&Claims::dev, Omit::IfNone>("dev", Presence::Optional),
};
constexpr json::RecordSpec kClaimsSpec{"struct Claims", kClaimsFields};

// Reads one JSON object (never the array form of a record) of `spec` from the whole text.
bool read_object(std::string_view text, const json::RecordSpec& spec, void* out) {
  json::TextSource source(text);
  json::Scalar first;
  if (!source.scalar(first) || first.kind != json::Kind::Map)
    return false;
  return json::read_record(source, spec, out) && source.finish();
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// a + b, the largest value when that overflows.
int64_t saturating_add(int64_t a, uint64_t b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t step = b > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(b);
  int64_t sum = 0;
  return __builtin_add_overflow(a, step, &sum) ? kMax : sum;
}

}  // namespace

// The key bytes, for this file's signing and checking only.
class TokenKeysAccess {
 public:
  static std::span<const uint8_t> secret(const TokenKeys& keys) { return keys.secret_; }
};

namespace {

bool sign(const TokenKeys& keys,
          std::string_view input,
          std::array<uint8_t, kSignatureBytes>& out) {
  const std::span<const uint8_t> secret = TokenKeysAccess::secret(keys);
  unsigned int length = 0;
  const uint8_t* done =
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data(), &length);
  return done != nullptr && length == kSignatureBytes;
}

TokenCheck invalid() {
  return TokenCheck{};
}

}  // namespace

TokenKeys::~TokenKeys() {
  protocol::secure_wipe(secret_.data(), secret_.size());
}

Result<TokenKeys, Error> new_token_keys(std::span<const uint8_t> secret) {
  if (secret.size() < kTokenSecretMinBytes) {
    return Err{Error::format("the token secret has {} bytes; at least {} are needed", secret.size(),
                             kTokenSecretMinBytes)};
  }
  return TokenKeys(secret);
}

Result<TokenKeys, Error> new_token_keys(std::string_view secret) {
  return new_token_keys(bytes_of(secret));
}

namespace {

// The compact token of `claims`.
Result<IssuedToken, Error> sign_claims(const TokenKeys& keys, const Claims& claims) {
  std::string payload;
  json::JsonWriter w(payload);
  json::write_record(w, kClaimsSpec, &claims);
  if (!w.ok())
    return Err{Error("serializing the token's claims")};
  std::string token = base64_unpadded_encode(bytes_of(kHeader), Base64Alphabet::UrlSafe);
  token += '.';
  token += base64_unpadded_encode(bytes_of(payload), Base64Alphabet::UrlSafe);
  std::array<uint8_t, kSignatureBytes> signature;
  if (!sign(keys, token, signature))
    return Err{Error("signing the token")};
  token += '.';
  token += base64_unpadded_encode(signature, Base64Alphabet::UrlSafe);
  return IssuedToken{std::move(token), claims.exp};
}

}  // namespace

Result<IssuedToken, Error> issue_token(const TokenKeys& keys,
                                       std::string_view role,
                                       uint64_t lifetime_secs,
                                       bool mfa,
                                       std::string_view subject,
                                       std::string_view pwd,
                                       int64_t now) {
  Claims claims;
  claims.sub = std::string(subject);
  claims.role = std::string(role);
  claims.iat = now;
  claims.exp = saturating_add(now, lifetime_secs);
  claims.pwd = std::string(pwd);
  claims.mfa = mfa;
  return sign_claims(keys, claims);
}

Result<IssuedToken, Error> issue_user_token(const TokenKeys& keys,
                                            std::string_view subject,
                                            std::string_view pwd,
                                            int64_t now) {
  return issue_token(keys, "user", kSessionTokenLifetimeSecs, false, subject, pwd, now);
}

Result<IssuedToken, Error> issue_app_token(const TokenKeys& keys,
                                           std::string_view subject,
                                           std::string_view pwd,
                                           int64_t device,
                                           int64_t now) {
  Claims claims;
  claims.sub = std::string(subject);
  claims.role = "user";
  claims.iat = now;
  claims.exp = saturating_add(now, kSessionTokenLifetimeSecs);
  claims.pwd = std::string(pwd);
  claims.app = true;
  claims.dev = device;
  return sign_claims(keys, claims);
}

TokenCheck verify_token(const TokenKeys& keys, std::string_view token) {
  const size_t first_dot = token.find('.');
  if (first_dot == std::string_view::npos)
    return invalid();
  const size_t second_dot = token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      token.find('.', second_dot + 1) != std::string_view::npos)
    return invalid();
  const std::string_view signed_part = token.substr(0, second_dot);
  auto header = base64_unpadded_decode(token.substr(0, first_dot), Base64Alphabet::UrlSafe);
  auto payload = base64_unpadded_decode(token.substr(first_dot + 1, second_dot - first_dot - 1),
                                        Base64Alphabet::UrlSafe);
  auto signature = base64_unpadded_decode(token.substr(second_dot + 1), Base64Alphabet::UrlSafe);
  if (!header || !payload || !signature || signature->size() != kSignatureBytes)
    return invalid();

  JwtHeader parsed_header;
  const std::string_view header_text(reinterpret_cast<const char*>(header->data()), header->size());
  if (!read_object(header_text, kHeaderSpec, &parsed_header) || parsed_header.alg != "HS256")
    return invalid();

  std::array<uint8_t, kSignatureBytes> expected;
  if (!sign(keys, signed_part, expected) ||
      CRYPTO_memcmp(expected.data(), signature->data(), kSignatureBytes) != 0)
    return invalid();

  Claims claims;
  const std::string_view payload_text(reinterpret_cast<const char*>(payload->data()),
                                      payload->size());
  if (!read_object(payload_text, kClaimsSpec, &claims))
    return invalid();
  const int64_t now = static_cast<int64_t>(
      std::min<uint64_t>(now_secs(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  if (now > saturating_add(claims.exp, kTokenLeewaySecs))
    return TokenCheck{TokenCheck::Expired, std::nullopt};
  return TokenCheck{TokenCheck::Valid, std::move(claims)};
}

std::optional<Claims> decode_token(const TokenKeys& keys, std::string_view token) {
  TokenCheck check = verify_token(keys, token);
  if (check.outcome != TokenCheck::Valid)
    return std::nullopt;
  return std::move(check.claims);
}

uint64_t now_secs() {
  const auto since = platform::clock().system_now().time_since_epoch();
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace kestrovan::access
