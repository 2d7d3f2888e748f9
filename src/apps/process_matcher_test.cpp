#include "apps/process_matcher.h"

#include <gtest/gtest.h>

namespace kestrovan::apps {
namespace {

TEST(ProgramPaths, NormalForm) {
  struct Case {
    const char* path;
    const char* normal;
  } cases[] = {
      {"\\\\?\\C:\\Tools\\App\\app.exe ", "c:\\tools\\app\\app.exe"},
      {"c:/tools/app/app.exe", "c:\\tools\\app\\app.exe"},
      {"\u00a0\"C:\\Program Files\\\u00c4pp\\A.EXE\"\"\t", "c:\\program files\\\u00e4pp\\a.exe"},
      {"\\", "\\"},
      {"C:\\", "c:"},
      {"C:\\Tools\\\\", "c:\\tools"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalise_program_path(c.path), c.normal) << c.path;
}

// The examples of the rules, as one table: installation folders and program names.
TEST(ProgramPaths, InstallFoldersAndProgramNames) {
  struct Folder {
    const char* path;
    std::optional<std::string> folder;
  } folders[] = {
      {"C:\\Program Files\\Acme\\App\\bin\\app.exe", "c:\\program files\\acme\\app"},
      {"C:\\Program Files\\app.exe", std::nullopt},
      {"C:\\Program Files\\WindowsApps\\Pkg_1.0_x64\\app.exe",
       "c:\\program files\\windowsapps\\pkg_1.0_x64"},
      {"C:\\Program Files\\WindowsApps\\Pkg_1.0_x64\\sub\\bin\\app.exe",
       "c:\\program files\\windowsapps\\pkg_1.0_x64"},
      {"C:\\Program Files\\WindowsApps\\app.exe", std::nullopt},  // falls back: shared
      {"C:\\Tools\\bin\\x.exe", "c:\\tools"},
      {"C:\\Tools\\x64\\x.exe", "c:\\tools"},
      {"C:\\bin\\x.exe", "c:\\bin"},  // c:\ is shared, so bin stays
      {"app.exe", std::nullopt},
      {"C:\\Windows\\System32\\notepad.exe", std::nullopt},
      {"C:\\Users\\Ann\\AppData\\Local\\Programs\\App\\app.exe",
       "c:\\users\\ann\\appdata\\local\\programs\\app"},
      {"C:\\Users\\Ann\\AppData\\Local\\Programs\\app.exe", std::nullopt},
      {"C:\\Users\\Ann\\AppData\\Local\\Acme\\app.exe", "c:\\users\\ann\\appdata\\local\\acme"},
      {"C:\\Users\\Ann\\Downloads\\setup.exe", std::nullopt},
      {"C:\\Users\\Ann\\app.exe", std::nullopt},
      {"C:\\Users\\Ann\\AppData\\Local\\Microsoft\\WindowsApps\\x.exe", std::nullopt},
      {"C:\\Program Files (x86)\\Common Files\\Thing\\x.exe",
       "c:\\program files (x86)\\common files\\thing"},
      {"C:\\Program Files (x86)\\Common Files\\x.exe", std::nullopt},
      {"C:\\ProgramData\\x.exe", std::nullopt},
      {"\\\\server\\share\\x.exe", std::nullopt},  // no drive
      {"1:\\Tools\\x.exe", std::nullopt},
  };
  for (const auto& c : folders)
    EXPECT_EQ(install_folder_of(c.path), c.folder) << c.path;

  struct Names {
    const char* expected;
    const char* observed;
    bool match;
  } names[] = {
      {"notepad.exe", "NOTEPAD.EXE", true},      {"calc.exe", "CalculatorApp.exe", true},
      {"CALC.EXE", "calculator.exe", true},      {"CalculatorApp.exe", "calc.exe", false},
      {"calc.exe", "calculatorapp2.exe", false}, {"app.exe", "app.ex", false},
  };
  for (const auto& c : names)
    EXPECT_EQ(exe_names_match(c.expected, c.observed), c.match) << c.expected << " " << c.observed;
}

TEST(ProcessMatcher, LaunchRelations) {
  const ProcessMatcher acme("C:\\Program Files\\Acme\\App\\bin\\app.exe", "Acme.App!Main", 1000);
  EXPECT_EQ(acme.program_file_name, "app.exe");
  EXPECT_EQ(acme.install_folder, "c:\\program files\\acme\\app");
  EXPECT_EQ(acme.program_path, "c:\\program files\\acme\\app\\bin\\app.exe");
  const ProcessMatcher bare("notepad.exe", std::nullopt, 0);
  EXPECT_EQ(bare.program_path, std::nullopt);
  const ProcessMatcher system("C:\\Windows\\System32\\notepad.exe", std::nullopt, 0);
  const ProcessMatcher folder_only("C:\\Tools\\", std::nullopt, 0);

  using R = LaunchRelation;
  struct Case {
    const char* name;
    const ProcessMatcher& matcher;
    const char* exe;
    std::optional<std::string> image;
    std::optional<std::string> aumid;
    std::optional<R> relation;
  } cases[] = {
      {"a helper in the folder", acme, "helper.exe", "C:/Program Files/Acme/App/helper.exe",
       std::nullopt, R::InInstallFolder},
      {"the folder needs its backslash", acme, "x.exe", "C:\\Program Files\\Acme\\App2\\x.exe",
       std::nullopt, std::nullopt},
      {"the app's id, any case", acme, "x.exe", "C:\\Elsewhere\\x.exe", "acme.app!main",
       R::SameAppId},
      {"the same program elsewhere by path", acme, "app.exe", "C:\\Other\\app.exe", std::nullopt,
       std::nullopt},
      {"no image path: by exe name", acme, "APP.EXE", std::nullopt, std::nullopt, R::SameProgram},
      {"a bare start: by the image's file name", bare, "x", "C:\\Windows\\notepad.exe",
       std::nullopt, R::SameProgram},
      {"a system program has no folder", system, "cmd.exe", "C:\\Windows\\System32\\cmd.exe",
       std::nullopt, std::nullopt},
      {"the system program itself", system, "notepad.exe", "c:\\windows\\system32\\NOTEPAD.exe",
       std::nullopt, R::SameProgram},
      {"an empty program name never matches by name", folder_only, "", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto relation = launch_relation_of_process(c.matcher, c.exe, c.image, c.aumid);
    EXPECT_EQ(relation, c.relation) << c.name;
  }
  EXPECT_EQ(static_cast<int>(R::InInstallFolder), 0);
  EXPECT_EQ(static_cast<int>(R::SameAppId), 2);
  EXPECT_EQ(launch_relation_text(R::InInstallFolder),
            "its program is in the app's installation folder");
  EXPECT_EQ(launch_relation_text(R::SameProgram), "it runs the program started");
  EXPECT_EQ(launch_relation_text(R::SameAppId), "it has the app's AppUserModelID");
  EXPECT_EQ(launch_relation_text(std::nullopt), "none");
}

TEST(ProcessMatcher, BeganInTheInstallFolder) {
  const std::optional<std::string> inside = "C:\\Program Files\\Acme\\App\\helper.exe";
  const ProcessMatcher acme("C:\\Program Files\\Acme\\App\\app.exe", std::nullopt, 1000);
  EXPECT_TRUE(began_in_install_folder(acme, 1000, inside));
  EXPECT_TRUE(began_in_install_folder(acme, 2000, inside));
  EXPECT_FALSE(began_in_install_folder(acme, 999, inside));
  EXPECT_FALSE(began_in_install_folder(acme, 2000, std::nullopt));
  EXPECT_FALSE(began_in_install_folder(acme, 2000, "C:\\Program Files\\Acme\\Other\\x.exe"));
  const ProcessMatcher unknown_start("C:\\Program Files\\Acme\\App\\app.exe", std::nullopt, 0);
  EXPECT_FALSE(began_in_install_folder(unknown_start, 2000, inside));
}

}  // namespace
}  // namespace kestrovan::apps
