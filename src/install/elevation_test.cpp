#include "install/elevation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/recorded_log_test_support.h"
#include "install/testing/install_test_support.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "platform/tokens.h"

namespace kestrovan::install {
namespace {

namespace fs = std::filesystem;
using platform::AccessEntry;
using platform::AccessKind;
using platform::AccessSummary;
using platform::Elevation;
using testing::kUserSid;
using testing::read_text;
using testing::ScratchFolder;
using testing::shell_quoted;
using testing::tool_present;
using testing::write_script;
using testing::write_text;

class FailingTokens final : public platform::Tokens {
 public:
  platform::Outcome<platform::TokenFacts> facts(uint32_t) override {
    return platform::sys_error(5, "Access is denied.");
  }
  platform::Outcome<platform::TokenFacts> self_facts() override { return facts(0); }
};

TEST(Elevation, StatesFromTheToken) {
  platform::sim::TestMachine m;
  const struct {
    Elevation elevation;
    bool admin;
    ElevationState state;
  } cases[] = {
      {Elevation::Limited, true, ElevationState::Limited},
      {Elevation::Full, true, ElevationState::Full},
      // UAC off: the default type, full for an administrator.
      {Elevation::Default, true, ElevationState::Full},
      {Elevation::Default, false, ElevationState::Standard},
  };
  for (const auto& c : cases) {
    m.set_default_identity(c.elevation, c.admin);
    EXPECT_EQ(elevation_state(), c.state) << static_cast<int>(c.state);
    EXPECT_EQ(process_is_elevated(), c.elevation == Elevation::Full);
  }
  m.update_machine([](nlohmann::json& j) { j["identity"]["local_system"] = true; });
  EXPECT_EQ(elevation_state(), ElevationState::System);
  m.services().tokens = std::make_unique<FailingTokens>();
  EXPECT_EQ(elevation_state(), ElevationState::Standard);
  EXPECT_FALSE(process_is_elevated());
}

TEST(Elevation, ProgramDataFolder) {
  platform::sim::TestMachine m;
  const auto folder = program_data_dir();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, m.root() / "drive_c" / "ProgramData");
}

TEST(Elevation, TheFourAccessListsAndTheirKinds) {
  const std::string folder = sddl_for_user(kUserStateFolderSddl, kUserSid);
  const std::string admins_file = sddl_for_user(kAdminsStateFileSddl, kUserSid);
  const std::string user_file = sddl_for_user(kUserStateFileSddl, kUserSid);
  EXPECT_EQ(user_file, std::string("D:P(A;;FA;;;") + kUserSid + ")(A;;FA;;;SY)");
  EXPECT_EQ(*access_kind_of_sddl(kKestrovanDataSddl), AccessKind::AdminsUsersRead);
  EXPECT_EQ(*access_kind_of_sddl(folder), AccessKind::AdminsUserReads);
  EXPECT_EQ(*access_kind_of_sddl(admins_file), AccessKind::AdminsUserReads);
  EXPECT_EQ(*access_kind_of_sddl(user_file), AccessKind::UserOnly);
  for (const std::string bad : {"D:P(A;;FA;;;WD)", "D:P(A;;FA;;;S-1-)(A;;FA;;;SY)",
                                "D:P(A;;FA;;;S-1-5-x)(A;;FA;;;SY)", ""}) {
    EXPECT_FALSE(access_kind_of_sddl(bad)) << bad;
  }

  // Samba's SDDL parser reads the same lists: owner, entries and the user's read and execute.
  if (!tool_present("/usr/bin/python3"))
    GTEST_SKIP() << "needs python3-samba";
  ScratchFolder dir;
  write_text(dir.path() / "lists.json",
             nlohmann::json({kKestrovanDataSddl, folder, admins_file, user_file}).dump());
  const std::string command =
      "/usr/bin/python3 -c 'import json, sys\n"
      "from samba.dcerpc import security\n"
      "out = []\n"
      "for text in json.load(open(sys.argv[1])):\n"
      "    sd = security.descriptor.from_sddl(text, security.dom_sid(\"S-1-5-21-1-2-3\"))\n"
      "    out.append({\"owner\": str(sd.owner_sid) if sd.owner_sid else None,\n"
      "                \"aces\": [[str(a.trustee), a.access_mask] for a in sd.dacl.aces]})\n"
      "json.dump(out, open(sys.argv[2], \"w\"))' " +
      shell_quoted((dir.path() / "lists.json").string()) + " " +
      shell_quoted((dir.path() / "parsed.json").string());
  ASSERT_EQ(std::system(command.c_str()), 0) << "is python3-samba installed?";
  const auto parsed = nlohmann::json::parse(read_text(dir.path() / "parsed.json"));
  ASSERT_EQ(parsed.size(), 4u);
  const size_t counts[] = {3, 3, 3, 2};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(parsed[i]["aces"].size(), counts[i]) << i;
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(parsed[i]["owner"], "S-1-5-32-544") << i;
  EXPECT_TRUE(parsed[3]["owner"].is_null());
  EXPECT_EQ(parsed[0]["aces"][2], nlohmann::json({"S-1-5-32-545", 0x1200a9}));
  EXPECT_EQ(parsed[1]["aces"][2], nlohmann::json({kUserSid, 0x1200a9}));
  EXPECT_EQ(parsed[2]["aces"][2], nlohmann::json({kUserSid, 0x1200a9}));
  EXPECT_EQ(parsed[3]["aces"][0][0], kUserSid);
  EXPECT_EQ(parsed[3]["aces"][1][0], "S-1-5-18");
}

TEST(Elevation, FoldersMadeWithTheirLists) {
  platform::sim::TestMachine m;
  RecordedLog log;
  const fs::path data = *program_data_dir() / "Kestrovan";
  create_dir_with_acl(data, kKestrovanDataSddl);
  const fs::path state = data / kUserSid;
  create_dir_with_acl(state, sddl_for_user(kUserStateFolderSddl, kUserSid));
  EXPECT_EQ(log.with_message("made " + data.string() + " for administrators only").size(), 1u);
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms(0750));
  for (const auto& f : {data, state}) {
    const auto summary = platform::files().access_of(f);
    ASSERT_TRUE(summary);
    EXPECT_EQ(untrusted_acl_reason(*summary), std::nullopt) << f;
  }

  // An existing folder keeps its list; its judgement is the state-folder check's.
  ::chmod(state.c_str(), 0700);
  create_dir_with_acl(state, sddl_for_user(kUserStateFolderSddl, kUserSid));
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(log.with_message("made " + state.string() + " for administrators only").size(), 1u);

  try {
    create_dir_with_acl(data / "a" / "b", kKestrovanDataSddl);
    ADD_FAILURE() << "a folder without its parent was made";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(),
              "creating " + (data / "a" / "b").string() + " (it takes an administrator)");
  }
  try {
    create_dir_with_acl(data / "c", "D:(A;;GA;;;WD)");
    ADD_FAILURE() << "a list not of the program's was used";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "building the access list");
  }
  EXPECT_FALSE(fs::exists(data / "c"));
}

TEST(Elevation, WhichAccessListsKeepOthersOut) {
  using Type = AccessEntry::Type;
  const auto allow = [](std::string sid, uint32_t mask) {
    return AccessEntry{Type::Allow, std::move(sid), mask, 0};
  };
  const AccessEntry admins_full = allow("S-1-5-32-544", 0x1f01ff);
  const struct {
    AccessSummary summary;
    std::optional<std::string> reason;
  } cases[] = {
      {{"S-1-5-32-544", true, {admins_full, allow("S-1-5-32-545", 0x1200a9)}}, std::nullopt},
      {{"S-1-5-18", true, {admins_full, allow("S-1-5-11", 0x1301bf)}},
       "S-1-5-11 may change it (access mask 0x1301bf); only SYSTEM and Administrators may"},
      {{"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
        true,
        {allow("S-1-3-0", 0x1f01ff), allow("S-1-3-4", 0x1f01ff),
         AccessEntry{Type::Deny, "S-1-1-0", 0x1f01ff, 0}}},
       std::nullopt},
      {{kUserSid, true, {admins_full}},
       std::string("its owner is ") + kUserSid +
           " (an owner may change the access list), not SYSTEM or Administrators"},
      {{"S-1-5-32-544", false, {}}, "it has no access list at all: everyone may change it"},
      {{"S-1-5-32-544", true, {admins_full, AccessEntry{Type::Other, "", 0, 17}}},
       "it has an access entry of a kind that is not checked (17)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(untrusted_acl_reason(c.summary), c.reason) << c.reason.value_or("trusted");
}

// cmd.exe stands in here as a script: it records its arguments and removes the folder.
class ElevatedRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SystemRoot");
    cmd = m.root() / "drive_c" / "Windows" / "System32" / "cmd.exe";
    folder = m.drive_folder("ProgramData/Kestrovan/S-1-5-21-9");
    write_script(cmd, "printf '%s\\n' \"$@\" > " + shell_quoted(args_file().string()) +
                          "\nrm -rf " + shell_quoted(folder.string()));
  }
  fs::path args_file() const { return m.root() / "cmd-args.txt"; }

  platform::sim::TestMachine m;
  fs::path cmd;
  fs::path folder;
};

TEST_F(ElevatedRemoval, RemovesThroughCmd) {
  RecordedLog log;
  EXPECT_TRUE(remove_dir_elevated(folder));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(read_text(args_file()), "/d\n/c\nrmdir /s /q " + folder.string() + " & rmdir " +
                                        folder.parent_path().string() + " 2>nul\n");
  const auto ended = log.with_message("the elevated removal of " + folder.string() + " ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("code"), "0");
}

TEST_F(ElevatedRemoval, ADeclinedPromptLeavesTheFolder) {
  m.write_json("shell/uac.json", {{"answer", "decline"}});
  RecordedLog log;
  EXPECT_FALSE(remove_dir_elevated(folder));
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_EQ(log.with_message(folder.string() +
                             " stays: Windows did not run it as an administrator: The operation "
                             "was canceled by the user. (os error 1223)")
                .size(),
            1u);
}

TEST_F(ElevatedRemoval, FoldersWithCommandCharactersNeverReachCmd) {
  RecordedLog log;
  for (const char* name : {"A & B", "100%", "x^y", "say\"hi"}) {
    const auto odd = m.drive_folder(fs::path("ProgramData") / name);
    EXPECT_FALSE(remove_dir_elevated(odd)) << name;
    EXPECT_TRUE(fs::exists(odd)) << name;
    EXPECT_TRUE(remove_dir_elevated(m.root() / "drive_c" / "gone & away")) << name;
  }
  EXPECT_FALSE(fs::exists(args_file()));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kestrovan::install
