#include "access/session_token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/base64url.h"
#include "access/testing/security_test_support.h"

namespace kestrovan::access {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int64_t kTokenNow = 1'700'000'000;  // the test machine's clock starts here
const std::string kSecret = "0123456789abcdef0123456789abcdef";  // 32 bytes

std::string b64(std::string_view text) {
  return base64_unpadded_encode(
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      Base64Alphabet::UrlSafe);
}

std::string decoded(std::string_view part) {
  auto bytes = base64_unpadded_decode(part, Base64Alphabet::UrlSafe);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "?";
}

// A token of the given header and payload texts, signed with HMAC-SHA-256 under `secret`.
std::string hand_made(std::string_view header,
                      std::string_view payload,
                      const std::string& secret = kSecret) {
  const std::string input = b64(header) + "." + b64(payload);
  uint8_t mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const uint8_t*>(input.data()), input.size(), mac, &length);
  return input + "." + base64_unpadded_encode(mac, Base64Alphabet::UrlSafe);
}

class SessionTokens : public testing::AuditFolder {
 protected:
  SessionTokens() : AuditFolder({.manual_clock = true}) {}
  TokenKeys keys(const std::string& secret = kSecret) {
    auto made = new_token_keys(secret);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }
  std::vector<std::string> parts(const std::string& token) {
    const size_t a = token.find('.');
    const size_t b = token.find('.', a + 1);
    return {decoded(token.substr(0, a)), decoded(token.substr(a + 1, b - a - 1))};
  }
};

TEST_F(SessionTokens, IssuedClaimsInOrderWithTheirOmissions) {
  const TokenKeys k = keys();
  auto user = issue_user_token(k, "alice", "v3", kTokenNow);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user.value().exp, kTokenNow + 43200);
  EXPECT_EQ(parts(user.value().token),
            (std::vector<std::string>{
                R"({"typ":"JWT","alg":"HS256"})",
                R"({"sub":"alice","role":"user","iat":1700000000,"exp":1700043200,"pwd":"v3"})"}));
  auto app = issue_app_token(k, "alice", "", -7, kTokenNow);
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(
      parts(app.value().token)[1],
      R"({"sub":"alice","role":"user","iat":1700000000,"exp":1700043200,"pwd":"","app":true,"dev":-7})");
  auto mfa = issue_token(k, "admin", 60, true, "bob", "p", kTokenNow);
  ASSERT_TRUE(mfa.ok());
  EXPECT_EQ(
      parts(mfa.value().token)[1],
      R"({"sub":"bob","role":"admin","iat":1700000000,"exp":1700000060,"pwd":"p","mfa":true})");
  auto far = issue_token(k, "user", UINT64_MAX, false, "bob", "", kTokenNow);
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(far.value().exp, INT64_MAX);

  const TokenCheck check = verify_token(k, app.value().token);
  ASSERT_EQ(check.outcome, TokenCheck::Valid);
  EXPECT_EQ(*check.claims,
            (Claims{"alice", "user", kTokenNow, kTokenNow + 43200, "", false, true, -7}));
  EXPECT_EQ(decode_token(k, mfa.value().token)->role, "admin");
}

TEST_F(SessionTokens, ExpiryHasFiveSecondsOfLeewayOnThePlatformClock) {
  const TokenKeys k = keys();
  const std::string token = issue_token(k, "user", 10, false, "a", "", kTokenNow).value().token;
  struct Case {
    int64_t past_exp;
    TokenCheck::Outcome outcome;
  };
  for (const Case c :
       {Case{-10, TokenCheck::Valid}, Case{3, TokenCheck::Valid}, Case{5, TokenCheck::Valid},
        Case{6, TokenCheck::Expired}, Case{100000, TokenCheck::Expired}}) {
    machine_.clock().set_system(platform::SystemTime(seconds(kTokenNow + 10 + c.past_exp)));
    const TokenCheck check = verify_token(k, token);
    EXPECT_EQ(check.outcome, c.outcome) << c.past_exp;
    EXPECT_EQ(check.claims.has_value(), c.outcome == TokenCheck::Valid);
    EXPECT_EQ(decode_token(k, token).has_value(), c.outcome == TokenCheck::Valid);
  }
}

TEST_F(SessionTokens, EveryOtherFaultIsInvalid) {
  const TokenKeys k = keys();
  const std::string header = R"({"typ":"JWT","alg":"HS256"})";
  const std::string good = issue_user_token(k, "a", "", kTokenNow).value().token;
  const std::string cases[] = {
      hand_made(header, R"({"sub":"a","iat":1,"exp":1800000000})"),        // no role
      hand_made(header, R"({"sub":"a","role":"user","exp":1800000000})"),  // no iat
      hand_made(header, R"({"role":"user","iat":1,"exp":1800000000})"),    // no sub
      hand_made(header, R"({"sub":"a","role":"user","iat":1})"),           // no exp
      hand_made(header, R"({"sub":"a","sub":"b","role":"user","iat":1,"exp":1800000000})"),
      hand_made(header, R"({"sub":"a","role":"user","iat":1,"exp":"1800000000"})"),
      hand_made(header, R"({"sub":"a","role":"user","iat":1,"exp":1.8e9})"),
      hand_made(header, R"({"sub":"a","role":"user","iat":1,"exp":1800000000,"mfa":1})"),
      hand_made(header, R"(["a","user",1,1800000000])"),
      hand_made(header, R"({"sub":"a","role":"user","iat":1,"exp":1800000000} x)"),
      hand_made(R"({"typ":"JWT","alg":"HS512"})",
                R"({"sub":"a","role":"user","iat":1,"exp":1800000000})"),
      hand_made(R"({"typ":"JWT"})", R"({"sub":"a","role":"user","iat":1,"exp":1800000000})"),
      hand_made(R"({"alg":"HS256","alg":"HS256"})",
                R"({"sub":"a","role":"user","iat":1,"exp":1800000000})"),
      hand_made(header, R"({"sub":"a","role":"user","iat":1,"exp":1800000000})",
                "another secret of thirty-two bytes"),
      b64(R"({"alg":"none"})") + "." +
          b64(R"({"sub":"a","role":"user","iat":1,"exp":1800000000})") + ".",
      good.substr(0, good.rfind('.')),
      good + ".x",
      good + "=",
      good.substr(0, good.size() - 1) + (good.back() == 'A' ? "B" : "A"),
      "x" + good,
      "",
      "..",
      "a.b.c",
  };
  for (const std::string& token : cases) {
    EXPECT_EQ(verify_token(k, token).outcome, TokenCheck::Invalid) << token;
    EXPECT_FALSE(decode_token(k, token)) << token;
  }
  // Absent optional claims read as their defaults; unknown ones are ignored.
  const TokenCheck plain = verify_token(
      k, hand_made(R"({"alg":"HS256","kid":"x"})",
                   R"({"exp":1800000000,"sub":"a","role":"r","iat":5,"nbf":1900000000,"x":[1]})"));
  ASSERT_EQ(plain.outcome, TokenCheck::Valid);
  EXPECT_EQ(*plain.claims, (Claims{"a", "r", 5, 1800000000, "", false, false, std::nullopt}));
}

TEST_F(SessionTokens, ShortSecretsAreRefusedWithoutShowingThem) {
  auto refused = new_token_keys(std::string_view("short-secret-of-31-bytes-xxxxxx"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().joined().find("short-secret"), std::string::npos);
  EXPECT_TRUE(new_token_keys(std::string(32, 's')).ok());
  EXPECT_FALSE(new_token_keys(std::string_view()).ok());
}

TEST_F(SessionTokens, NowIsThePlatformClocksSeconds) {
  EXPECT_EQ(now_secs(), static_cast<uint64_t>(kTokenNow));
  machine_.clock().set_system(platform::SystemTime(std::chrono::milliseconds(-1500)));
  EXPECT_EQ(now_secs(), 0u);
}

// PyJWT reads our tokens with the shared secret, and its tokens are judged by ours.
TEST_F(SessionTokens, PyJwtAgrees) {
  const TokenKeys k = keys();
  const fs::path folder = machine_.root() / "jwt";
  fs::create_directories(folder);
  testing::put(folder / "secret", kSecret);
  const std::string ours = issue_app_token(k, "alice", "v9", 42, kTokenNow).value().token;
  testing::put(folder / "ours", ours);
  const auto run = testing::run_python(folder, R"(
import sys, json, jwt
folder = sys.argv[1]
now = int(sys.argv[2])
secret = open(folder + "/secret", "rb").read()
ours = open(folder + "/ours").read()
claims = jwt.decode(ours, secret, algorithms=["HS256"], options={"verify_exp": False})
assert claims == {"sub": "alice", "role": "user", "iat": now, "exp": now + 43200, "pwd": "v9",
                  "app": True, "dev": 42}, claims
assert jwt.get_unverified_header(ours) == {"typ": "JWT", "alg": "HS256"}
try:
    jwt.decode(ours, b"x" * 32, algorithms=["HS256"])
    sys.exit(3)
except jwt.InvalidSignatureError:
    pass
def claims_at(exp):
    return {"sub": "bob", "role": "user", "iat": now - 100, "exp": exp}
print(jwt.encode(claims_at(now - 3), secret, algorithm="HS256"))
print(jwt.encode(claims_at(now - 6), secret, algorithm="HS256"))
print(jwt.encode(claims_at(now + 60), secret, algorithm="HS512"))
print(jwt.encode(claims_at(now + 60), None, algorithm="none"))
print(jwt.encode(claims_at(now + 60), b"another secret of 32 bytes......", algorithm="HS256"))
)",
                                       folder.string() + " " + std::to_string(kTokenNow));
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::vector<std::string> tokens;
  for (std::string line; std::getline(lines, line);)
    tokens.push_back(line);
  ASSERT_EQ(tokens.size(), 5u);
  const TokenCheck fresh = verify_token(k, tokens[0]);
  ASSERT_EQ(fresh.outcome, TokenCheck::Valid);
  EXPECT_EQ(fresh.claims->sub, "bob");
  EXPECT_EQ(fresh.claims->exp, kTokenNow - 3);
  EXPECT_EQ(verify_token(k, tokens[1]).outcome, TokenCheck::Expired);
  EXPECT_EQ(verify_token(k, tokens[2]).outcome, TokenCheck::Invalid);
  EXPECT_EQ(verify_token(k, tokens[3]).outcome, TokenCheck::Invalid);
  EXPECT_EQ(verify_token(k, tokens[4]).outcome, TokenCheck::Invalid);
}

}  // namespace
}  // namespace kestrovan::access
