// Signed session tokens: JSON Web Tokens (RFC 7519) signed with HMAC-SHA-256 ("HS256",
// RFC 7518 section 3.2) that carry the Claims record.
//
//   base64url({"typ":"JWT","alg":"HS256"}) "." base64url(claims) "." base64url(HMAC-SHA-256)
//
// The claims are compact JSON with the members sub, role, iat, exp, pwd, mfa, app, dev in this
// order; mfa and app are left out when false, dev when absent. On reading, unknown members are
// ignored and a member given twice makes the token invalid. A token is expired when the platform
// clock's time is later than exp plus a leeway of 5 seconds; nbf, issuer and audience are not
// checked.
//
// "pwd" is a password-version stamp chosen by the issuer (for example a counter raised when the
// password changes, so older tokens can be told apart); it is readable by anyone holding the
// token and must never be the password or its hash.
//
// TokenKeys is immutable and may be shared between threads; its secret is wiped when it goes.
// Every failure of a token is folded into Invalid or Expired, and the signature is compared in
// constant time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kestrovan::access {

struct Claims {
  std::string sub;   // the account the token is for
  std::string role;  // "user" for the tokens issued here
  int64_t iat = 0;   // issue time, Unix seconds
  int64_t exp = 0;   // expiry, Unix seconds
  std::string pwd;   // the issuer's password-version stamp (never a secret); empty when absent
  bool mfa = false;  // the login passed a second factor
  bool app = false;  // issued to an app
  std::optional<int64_t> dev;  // the device an app token belongs to
  friend bool operator==(const Claims&, const Claims&) = default;
};

// The shortest shared secret new_token_keys takes: the hash output's size (RFC 7518 3.2).
inline constexpr size_t kTokenSecretMinBytes = 32;
// Lifetime of the tokens issue_user_token and issue_app_token make: 12 hours.
inline constexpr uint64_t kSessionTokenLifetimeSecs = 43200;
// How long after "exp" a token still verifies.
inline constexpr int64_t kTokenLeewaySecs = 5;

class TokenKeys {
 public:
  TokenKeys(const TokenKeys&) = default;
  TokenKeys(TokenKeys&&) noexcept = default;  // leaves the source without a secret
  TokenKeys& operator=(const TokenKeys&) = delete;
  TokenKeys& operator=(TokenKeys&&) = delete;
  ~TokenKeys();

 private:
  friend Result<TokenKeys, Error> new_token_keys(std::span<const uint8_t> secret);
  friend class TokenKeysAccess;
  explicit TokenKeys(std::span<const uint8_t> secret) : secret_(secret.begin(), secret.end()) {}
  // One HMAC-SHA-256 key signs and verifies.
  std::vector<uint8_t> secret_;
};

// Keys over a copy of `secret`; a secret shorter than 32 bytes is refused (its text is never
// shown).
Result<TokenKeys, Error> new_token_keys(std::span<const uint8_t> secret);
Result<TokenKeys, Error> new_token_keys(std::string_view secret);

struct IssuedToken {
  std::string token;
  int64_t exp = 0;
};

// exp is now + lifetime (saturating).
Result<IssuedToken, Error> issue_token(const TokenKeys& keys,
                                       std::string_view role,
                                       uint64_t lifetime_secs,
                                       bool mfa,
                                       std::string_view subject,
                                       std::string_view pwd,
                                       int64_t now);
// Role "user", 12 hours, no second factor.
Result<IssuedToken, Error> issue_user_token(const TokenKeys& keys,
                                            std::string_view subject,
                                            std::string_view pwd,
                                            int64_t now);
// Role "user", 12 hours, app true, dev the device.
Result<IssuedToken, Error> issue_app_token(const TokenKeys& keys,
                                           std::string_view subject,
                                           std::string_view pwd,
                                           int64_t device,
                                           int64_t now);

struct TokenCheck {
  enum Outcome : uint8_t { Valid, Expired, Invalid };
  Outcome outcome = Invalid;
  std::optional<Claims> claims;  // present exactly when Valid
};

TokenCheck verify_token(const TokenKeys& keys, std::string_view token);
// The claims of a valid token; nothing otherwise.
std::optional<Claims> decode_token(const TokenKeys& keys, std::string_view token);

// The platform clock's time in whole seconds since 1970 (0 before).
uint64_t now_secs();

}  // namespace kestrovan::access
