#include "state/state_folder_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/error.h"
#include "platform/tokens.h"
#include "state/testing/test_folder.h"

namespace kestrovan::state {
namespace {

using platform::AccessEntry;
using platform::AccessSummary;

AccessEntry allow(std::string sid, uint32_t mask) {
  return {AccessEntry::Type::Allow, std::move(sid), mask, 0};
}
AccessEntry deny(std::string sid, uint32_t mask) {
  return {AccessEntry::Type::Deny, std::move(sid), mask, 0};
}

TEST(UntrustedAcl, JudgesOwnerListAndEntriesInOrder) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    AccessSummary summary;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {{"S-1-5-32-544",
        true,
        {allow("S-1-5-18", 0x1f01ff), allow("S-1-5-32-544", 0x1f01ff), allow(user, 0x1200a9)}},
       std::nullopt},
      {{"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true, {}}, std::nullopt},
      {{"S-1-5-18",
        true,
        {deny("S-1-1-0", 0x1f01ff), allow("S-1-3-0", 0x10000000), allow("S-1-3-4", 0x1f01ff)}},
       std::nullopt},
      {{user, true, {}},
       "its owner is " + user +
           " (an owner may change the access list), not SYSTEM or Administrators"},
      {{"S-1-5-18", false, {}},
       std::string("it has no access list at all: everyone may change it")},
      {{"S-1-5-18", true, {{AccessEntry::Type::Other, "S-1-5-18", 0, 7}}},
       std::string("it has an access entry of a kind that is not checked (7)")},
      {{"S-1-5-18", true, {allow("S-1-5-32-545", 0x1301bf)}},
       std::string("S-1-5-32-545 may change it (access mask 0x1301bf); only SYSTEM and "
                   "Administrators may")},
      {{"S-1-5-18", true, {allow(user, 0x40000000)}},
       user + " may change it (access mask 0x40000000); only SYSTEM and Administrators may"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(untrusted_acl_reason(c.summary), c.reason);
}

class FakeTokens final : public platform::Tokens {
 public:
  explicit FakeTokens(platform::Elevation e) : elevation_(e) {}
  platform::Outcome<platform::TokenFacts> facts(uint32_t) override { return self_facts(); }
  platform::Outcome<platform::TokenFacts> self_facts() override {
    platform::TokenFacts f;
    f.elevation = elevation_;
    return f;
  }

 private:
  platform::Elevation elevation_;
};

class StateFolder : public TestFolder {
 protected:
  void SetUp() override {
    TestFolder::SetUp();
    scope_->services().tokens = std::make_unique<FakeTokens>(platform::Elevation::Full);
    if (::geteuid() != 0)
      GTEST_SKIP() << "folders owned by root take root";
  }
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.joined();
    }
    return "(ok)";
  }
};

TEST_F(StateFolder, SecuredFolderPassesAndEachWeakeningFails) {
  auto folder = root_ / "ProgramData" / "Kestrovan" / "S-1-5-21-1001";
  std::filesystem::create_directories(root_ / "ProgramData");
  secure_state_folder(folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(folder.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  put("ProgramData/Kestrovan/S-1-5-21-1001/direct/pin.json", "{}");
  ::chmod((folder / "direct").c_str(), 0750);
  ::chmod((folder / "direct" / "pin.json").c_str(), 0640);
  verify_state_folder_access(folder);

  auto pin = folder / "direct" / "pin.json";
  ::chmod(pin.c_str(), 0666);
  EXPECT_EQ(failure([&] { verify_state_folder_access(folder); }),
            pin.string() +
                " may be changed by others than administrators: S-1-5-32-545 may change it (access "
                "mask 0x1301bf); "
                "only SYSTEM and Administrators may");
  ::chmod(pin.c_str(), 0640);
  ASSERT_EQ(::chown(pin.c_str(), 4242, 0), 0);
  EXPECT_EQ(
      failure([&] { verify_state_folder_access(folder); }),
      pin.string() +
          " may be changed by others than administrators: its owner is S-1-22-1-4242 (an owner may "
          "change the access list), not SYSTEM or Administrators");
  ASSERT_EQ(::chown(pin.c_str(), 0, 0), 0);
  std::filesystem::create_directory_symlink("/tmp", folder / "direct" / "deep-link");
  EXPECT_EQ(
      failure([&] { verify_state_folder_access(folder); }),
      (folder / "direct" / "deep-link").string() +
          " is a link (a reparse point); nothing in Kestrovan's administrator-only folder may be");
  std::filesystem::remove(folder / "direct" / "deep-link");
  verify_state_folder_access(folder);

  // An existing folder is never re-permissioned.
  ::chmod(folder.c_str(), 0777);
  EXPECT_NE(failure([&] { secure_state_folder(folder); }), "(ok)");
  EXPECT_EQ(failure([&] { verify_state_folder_access(std::filesystem::path("/")); }),
            "the state folder has no parent");
}

TEST_F(StateFolder, DefaultOwnerTakesElevationAndFileHelpers) {
  scope_->services().tokens = std::make_unique<FakeTokens>(platform::Elevation::Limited);
  EXPECT_EQ(failure([] { make_admins_default_owner(); }),
            "making Administrators the owner of new files (this takes running as administrator)");

  auto file = put("sub/a.txt", "x");
  remove_file_if_exists(file);
  EXPECT_FALSE(std::filesystem::exists(root_ / "sub"));  // the emptied folder went too
  remove_file_if_exists(root_ / "sub" / "a.txt");
  auto kept = put("keep/a.txt", "x");
  put("keep/b.txt", "y");
  remove_file_if_exists(kept);
  EXPECT_TRUE(std::filesystem::exists(root_ / "keep" / "b.txt"));

  auto from = put("from.json", "new");
  std::filesystem::create_directories(root_ / "to.json" / "x");
  EXPECT_TRUE(failure([&] { rename_over(from, root_ / "to.json"); })
                  .starts_with("replacing " + (root_ / "to.json").string() + " with " +
                               from.string() + ": "));
  EXPECT_TRUE(std::filesystem::exists(from));
  set_file_acl_admins_and_user(from);
  struct stat st {};
  ASSERT_EQ(::stat(from.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kestrovan::state
