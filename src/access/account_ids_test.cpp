#include "access/account_ids.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "access/testing/security_test_support.h"

namespace kestrovan::access {
namespace {

TEST(AccountIds, SafeIdKeepsOnlyPlainIdentifiers) {
  const std::string kept[] = {
      "a", "user.name+tag@example.com", "%+-.@_", "Az09", std::string(254, 'x'),
  };
  for (const std::string& id : kept)
    EXPECT_EQ(safe_id(id), id);
  const std::string refused[] = {
      "",     std::string(255, 'x'),  "a b", "a/b",  "a\"b", "a'b", "caf\xc3\xa9", "a\tb",
      "a\nb", std::string("a\0b", 3), "a:b", "a\\b",
  };
  for (const std::string& id : refused)
    EXPECT_EQ(safe_id(id), "(not an ID)") << id;
}

TEST(AccountIds, NormalizeTrimsAndLowersOnlyAddresses) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  Alice@Example.COM\t", "alice@example.com"},
      {"  AliceSmith\n", "AliceSmith"},
      {"\xe2\x80\x83"
       "Bob@X.org\xc2\xa0",
       "bob@x.org"},  // em space, no-break space
      {"\xe3\x80\x80"
       "Bob\xe3\x80\x80",
       "Bob"},  // ideographic space
      {" a b@c ", "(not an ID)"},
      {"   ", "(not an ID)"},
      {"\xe2\x80\x8b"
       "a",
       "(not an ID)"},  // a zero-width space is no White_Space
      {"\xff"
       "a",
       "(not an ID)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_id(c.in), c.out) << c.in;
}

// sha256sum judges the digests.
TEST(AccountIds, DigestsAgreeWithSha256sum) {
  EXPECT_EQ(digest_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto folder =
      std::filesystem::temp_directory_path() / fmt::format("kv-digest-{}", ::getpid());
  std::filesystem::create_directories(folder);
  for (const std::string& input :
       {std::string(), std::string("abc"), std::string(1000, '\xff'), std::string("a\0b", 3)}) {
    testing::put(folder / "in", input);
    const auto run = testing::run_peer("sha256sum " + (folder / "in").string());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(digest_hex(input), run.out.substr(0, 64));
    EXPECT_EQ(digest_hex16(input), run.out.substr(0, 16));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrovan::access
