#include "install/install_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sim/testing/testing.h"

namespace kestrovan::install {
namespace {

TEST(InstallPaths, PathWithinFolder) {
  const struct {
    const char* path;
    const char* folder;
    bool within;
  } cases[] = {
      {"C:\\A\\B", "c:/a/", true},
      {"C:\\A", "C:\\A", true},
      {"C:\\AB", "C:\\A", false},
      {"\\\\?\\C:\\Program Files\\Kestrovan\\KestrovanAgent.exe", "c:\\program files\\kestrovan",
       true},
      {"C:\\Ärger\\x.exe", "c:\\ärger", true},
      {"C:\\A\\B", "", false},
      {"C:\\A\\B", "\\\\", false},  // a folder whose key is empty contains nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
}

TEST(InstallPaths, NormalizedTextAndCaseComparisons) {
  EXPECT_EQ(normalized_path_text("\\\\?\\C:/Program Files/Kestrovan\\\\"),
            "c:\\program files\\kestrovan");
  EXPECT_EQ(normalized_path_text("C:\\ÀÉÎ\\ΣΑΣ"), "c:\\àéî\\σας");  // full Unicode lower case
  EXPECT_EQ(normalized_path_text(std::string("C:\\a\xff", 5)), "c:\\a\xef\xbf\xbd");

  EXPECT_TRUE(paths_equal_ignoring_case("C:\\Users\\ÖZ\\KestrovanAgent.exe",
                                        "c:\\users\\öz\\kestrovanagent.EXE"));
  // Only case is ignored: the separators and the rest of the text must match.
  EXPECT_FALSE(paths_equal_ignoring_case("C:/A/b.exe", "C:\\A\\b.exe"));
  EXPECT_FALSE(paths_equal_ignoring_case("C:\\A\\b.exe", "C:\\A\\b.exe "));
}

TEST(InstallPaths, StrictlyInsideAFolder) {
  const struct {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"C:\\ProgramData\\Kestrovan\\x.json", "c:/programdata/kestrovan/", true},
      {"C:\\ProgramData\\KestrovanX\\x.json", "c:/programdata/kestrovan/", false},
      {"C:\\ProgramData\\Kestrovan", "c:/programdata/kestrovan/", false},
      {"C:\\ProgramData\\Kestrovan\\", "C:\\ProgramData\\Kestrovan", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_windows_paths(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(InstallPaths, InstallFoldersOnTheMachine) {
  platform::sim::TestMachine m;
  const auto drive = m.root() / "drive_c";
  ASSERT_TRUE(program_files_install_dir());
  EXPECT_EQ(*program_files_install_dir(), drive / "Program Files" / "Kestrovan");
  ASSERT_TRUE(machine_agent_path());
  EXPECT_EQ(*machine_agent_path(), drive / "Program Files" / "Kestrovan" / "KestrovanAgent.exe");
  ASSERT_TRUE(user_install_dir());
  EXPECT_EQ(user_install_dir()->filename(), "Kestrovan");
  EXPECT_EQ(user_install_dir()->parent_path().filename(), "Programs");

  EXPECT_FALSE(machine_install_present());
  m.drive_folder("Program Files/Kestrovan/KestrovanAgent.exe");  // even a folder has metadata
  EXPECT_TRUE(machine_install_present());
  // The test program is neither install.
  EXPECT_FALSE(is_machine_installed_agent());
  EXPECT_FALSE(is_user_installed_agent());

  ::setenv("LOCALAPPDATA", "", 1);
  const auto missing = user_install_dir();
  ::unsetenv("LOCALAPPDATA");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().joined(), "LOCALAPPDATA is not set");
}

}  // namespace
}  // namespace kestrovan::install
