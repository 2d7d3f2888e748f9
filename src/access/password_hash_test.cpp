#include "access/password_hash.h"

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/testing/security_test_support.h"

namespace kestrovan::access {
namespace {

namespace fs = std::filesystem;

// A PHC string with salt "saltsaltsaltsalt" and a 32-byte hash of zeros, with `params`.
std::string phc(std::string_view head, std::string_view params) {
  return fmt::format("${}${}$c2FsdHNhbHRzYWx0c2FsdA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                     head, params);
}

TEST(PhcString, ReadsTheArgon2FormsAndRefusesTheRest) {
  auto ours = parse_phc_hash(phc("argon2id$v=19", "m=19456,t=2,p=1"));
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->variant, Argon2Variant::Id);
  EXPECT_EQ(ours->version, 0x13u);
  EXPECT_EQ(ours->memory_kib, 19456u);
  EXPECT_EQ(ours->passes, 2u);
  EXPECT_EQ(ours->lanes, 1u);
  EXPECT_EQ(std::string(ours->salt.begin(), ours->salt.end()), "saltsaltsaltsalt");
  EXPECT_EQ(ours->hash, std::vector<uint8_t>(32, 0));

  auto old = parse_phc_hash(phc("argon2i", "t=3,p=4,m=65536"));  // no version: 0x10
  ASSERT_TRUE(old);
  EXPECT_EQ(old->variant, Argon2Variant::I);
  EXPECT_EQ(old->version, 0x10u);
  EXPECT_EQ(old->memory_kib, 65536u);
  EXPECT_TRUE(parse_phc_hash(phc("argon2d$v=16", "m=8,t=1,p=1")));

  const std::string refused[] = {
      "",
      "argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$"
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      phc("argon2", "m=19456,t=2,p=1"),
      phc("scrypt", "m=19456,t=2,p=1"),
      phc("argon2id$v=18", "m=19456,t=2,p=1"),
      phc("argon2id$v=019", "m=19456,t=2,p=1"),
      phc("argon2id$v=19", "m=19456,t=2"),
      phc("argon2id$v=19", "m=19456,t=2,p=1,p=1"),
      phc("argon2id$v=19", "m=19456,t=2,p=1,keyid=x"),
      phc("argon2id$v=19", "m=019456,t=2,p=1"),
      phc("argon2id$v=19", "m=19456,t=0,p=1"),
      phc("argon2id$v=19", "m=7,t=1,p=1"),
      phc("argon2id$v=19", "m=15,t=1,p=2"),
      phc("argon2id$v=19", "m=4294967296,t=1,p=1"),
      phc("argon2id$v=19", "m=19456,t=2,p=16777216"),
      phc("argon2id$v=19", "m=-1,t=2,p=1"),
      phc("argon2id$v=19", "m=19456,,t=2,p=1"),
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",  // 7
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA==$"
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdB$"
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$AAA",
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$",
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA",
      phc("argon2id$v=19", "m=19456,t=2,p=1") + "$",
      phc("argon2id$v=19", "m=19456,t=2,p=1") + "-",
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRz-WF0c2FsdA$"
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
  };
  for (const std::string& text : refused)
    EXPECT_FALSE(parse_phc_hash(text)) << text;
}

TEST(PasswordHash, HashesInThePhcFormAndVerifies) {
  auto hash = hash_password("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.error().joined();
  EXPECT_TRUE(std::regex_match(
      hash.value(),
      std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")));
  EXPECT_NE(hash_password("correct horse").value(), hash.value());  // a fresh salt each time
  EXPECT_TRUE(verify_password(hash.value(), "correct horse"));
  EXPECT_FALSE(verify_password(hash.value(), "correct horsE"));
  EXPECT_FALSE(verify_password(hash.value(), ""));
  // No stored hash (an unknown account) and texts that are no PHC string verify false.
  EXPECT_FALSE(verify_password(std::nullopt, "correct horse"));
  EXPECT_FALSE(verify_password(std::nullopt, ""));
  EXPECT_FALSE(verify_password("not a hash", "correct horse"));
  EXPECT_FALSE(verify_password(std::string_view(), "correct horse"));

  const uint8_t short_salt[] = {1, 2, 3};
  auto refused = hash_password_with_salt("x", short_salt);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().joined().starts_with("argon2: ")) << refused.error().joined();
}

class PasswordPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / fmt::format("kv-argon2-{}", ::getpid());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// Debian's argon2 program gives the same PHC string for the same password and salt.
TEST_F(PasswordPeers, ArgonToolMakesTheSameString) {
  const std::string salt = "saltsaltsaltsalt";
  for (const char* password : {"password", "x", "p\xc3\xa4ss w\xc3\xb6rd"}) {
    testing::put(folder_ / "pw", password);
    const auto run = testing::run_peer(fmt::format("argon2 {} -id -t 2 -k 19456 -p 1 -l 32 -e < {}",
                                                   salt, (folder_ / "pw").string()));
    ASSERT_EQ(run.status, 0) << run.out;
    auto ours = hash_password_with_salt(
        password, std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()));
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours.value() + "\n", run.out);
  }
}

// python3-argon2 verifies our hashes, and ours verify its hashes, made with other parameters.
TEST_F(PasswordPeers, Argon2CffiAgreesBothWays) {
  auto ours = hash_password("s3cret");
  ASSERT_TRUE(ours.ok());
  testing::put(folder_ / "ours", ours.value());
  const auto run = testing::run_python(folder_, R"(
import sys, argon2
ph = argon2.PasswordHasher()
ours = open(sys.argv[1]).read()
assert ph.verify(ours, "s3cret")
try:
    ph.verify(ours, "s3cre")
    sys.exit(3)
except argon2.exceptions.VerifyMismatchError:
    pass
print(argon2.PasswordHasher(time_cost=3, memory_cost=8192, parallelism=2).hash("s3cret"))
print(argon2.PasswordHasher(time_cost=1, memory_cost=1024, parallelism=1,
                            type=argon2.Type.I).hash("s3cret"))
)",
                                       (folder_ / "ours").string());
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::string t3, argon2i;
  std::getline(lines, t3);
  std::getline(lines, argon2i);
  EXPECT_TRUE(t3.starts_with("$argon2id$v=19$m=8192,t=3,p=2$")) << t3;
  EXPECT_TRUE(verify_password(t3, "s3cret"));
  EXPECT_FALSE(verify_password(t3, "s3cret "));
  EXPECT_TRUE(verify_password(argon2i, "s3cret")) << argon2i;
}

TEST(RandomToken, Is43UrlSafeCharacters) {
  const std::string a = random_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9_-]{43}"))) << a;
  EXPECT_NE(random_token(), a);
}

}  // namespace
}  // namespace kestrovan::access
