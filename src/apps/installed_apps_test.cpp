#include "apps/installed_apps.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "apps/appx_manifest.h"
#include "apps/command_line.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell_items.h"
#include "platform/sim/png.h"
#include "platform/sim/testing/testing.h"
#include "platform/sim/testing/test_programs.h"
#include "state/testing/test_folder.h"

namespace kestrovan::apps {
namespace {

namespace fs = std::filesystem;
using platform::sim::TestMachine;
using protocol::Source;

using Args = std::vector<std::string>;

TEST(SplitCommandLine, TheRulesOfTheCRuntime) {
  struct Case {
    std::string text;
    Args args;
  };
  const Case cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {"", {}},
      {"   ", {}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"a\"\"b\"", {"a\"b"}},  // two quotes inside quotes: one literal, quoting goes on
      {"\"unterminated arg", {"unterminated arg"}},
      {"a\\\\b", {"a\\\\b"}},        // backslashes before no quote are literal
      {"a\\\\\"b c\"", {"a\\b c"}},  // 2n backslashes, quote: n, and the quote toggles
      {"a\\\\\\\"b", {"a\\\"b"}},    // 2n + 1: n and a literal quote
      {"\"C:\\Program Files\\\"", {"C:\\Program Files\""}},
      {"C:\\Program Files\\x.exe --flag", {"C:\\Program", "Files\\x.exe", "--flag"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_command_line(c.text), c.args) << c.text;
}

TEST(AppxManifest, TheExecutableOfTheApplicationWithTheId) {
  const std::string manifest = R"(<?xml version="1.0"?>
<Package><Applications>
  <Applications_Extra Id="App" Executable="Wrong.exe"/>
  <Application Id="Other" Executable="other.exe" EntryPoint="x"/>
  <APPLICATION
     Executable = 'Bin\Tools/Calc.EXE' Id='App'>
  <Application Id="Dll" Executable="lib.dll"/>
  <Application Id="Bare" xExecutable="x.exe" Executable="bare.exe"/>
</Applications></Package>)";
  struct Case {
    const char* id;
    std::optional<std::string> exe;
  };
  const Case cases[] = {
      {"App", "calc.exe"},   {"app", "calc.exe"},  {"Other", "other.exe"},
      {"Dll", std::nullopt}, {"Bare", "bare.exe"}, {"None", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_appx_manifest_app(manifest, c.id), c.exe) << c.id;
  EXPECT_EQ(read_appx_manifest_app("<Application Id=\"A\" Executable=\"a.exe\"", "A"), "a.exe");
  EXPECT_EQ(read_appx_manifest_app("<Application", "A"), std::nullopt);
  EXPECT_EQ(read_appx_manifest_app("<Application Id=\"A", "A"), std::nullopt);
}

FoundApp found(std::string name,
               std::string target,
               Args args = {},
               Source source = Source::StartMenu) {
  FoundApp f;
  f.name = std::move(name);
  f.target = std::move(target);
  f.args = std::move(args);
  f.icon = ExeIcon{f.target};
  f.source = source;
  return f;
}

TEST(InstalledApps, IdsAreStableHashesOfTargetAndArguments) {
  EXPECT_EQ(normalized_path_key("  \"C:/Program Files/ACME/Acme.exe\" "),
            "c:\\program files\\acme\\acme.exe");
  EXPECT_EQ(installed_app_id("C:\\Program Files\\Acme\\acme.exe", {}), "89d94836e9cfc4d1");
  EXPECT_EQ(installed_app_id("c:/program files/acme/ACME.EXE", {"--SAFE"}), "0ab5974864aa6298");
  EXPECT_EQ(cut_name(std::string(100, 'n')), std::string(64, 'n'));
  // The 64th byte inside a two-byte character: cut before it.
  EXPECT_EQ(cut_name(std::string(63, 'n') + "\xC3\xA9" + "x"), std::string(63, 'n'));
  EXPECT_EQ(cut_name("  padded  "), "padded");
}

TEST(InstalledApps, TheFiltersAndTheExeRule) {
  const std::string own = "C:\\Kestrovan\\KestrovanAgent.exe";
  FoundApp store =
      found("Calculator", "explorer.exe", {"shell:AppsFolder\\Calc_x!App"}, Source::Store);
  store.exe_hint = "calculatorapp.exe";
  store.aka = "WindowsCalculator";
  FoundApp same_aka = found("Acme", "C:\\Acme\\acme.exe");
  same_aka.aka = "ACME";
  const std::vector<FoundApp> candidates = {
      found("Acme Uninstall", "C:\\Acme\\acme.exe", {"--remove"}),
      found("Remove Acme", "C:\\Acme\\unins000.exe"),
      found("Installer", "C:\\Windows\\System32\\msiexec.exe", {"/x", "{GUID}"}),
      found("Acme web site", "C:\\Windows\\explorer.exe", {"https://acme.example"}),
      found("Readme", "C:\\Acme\\readme.txt"),
      found("Kestrovan", "c:/kestrovan/kestrovanagent.exe"),
      found("   ", "C:\\Acme\\blank.exe"),
      found("Tab\tName", "C:\\Acme\\tab.exe"),
      found("Arg control", "C:\\Acme\\ctl.exe", {"a\x01"}),
      found("Long", "C:\\" + std::string(260, 'x') + ".exe"),
      found("Many", "C:\\Acme\\many.exe", Args(33, "a")),
      same_aka,
      found("Acme safe", "C:\\Acme\\acme.exe", {"--safe"}),
      found("Acme again", "c:/acme/ACME.exe"),                    // the same identity as "Acme"
      found("acme", "C:\\Acme\\acme.exe", {}, Source::AppPaths),  // reached by a shortcut
      found("Tool", "C:\\Tools\\tool.exe", {}, Source::AppPaths),
      found("Game", "C:\\Games\\Updater.exe", {"--launch", "Game.exe"}),
      found("Folder arg", "C:\\Games\\Updater2.exe", {"C:\\Games\\Game.exe", "-x.exe"}),
      found("Self hint", "C:\\Games\\Self.exe", {"self.EXE"}),
      store,
  };
  const auto listed = filter_installed_apps(candidates, own);
  std::vector<std::string> names;
  for (const auto& l : listed)
    names.push_back(l.app.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Acme", "Acme safe", "Tool", "Game", "Folder arg",
                                             "Self hint", "Calculator"}));
  const auto& acme = listed[0].app;
  EXPECT_EQ(acme.aka, std::nullopt);  // equal to the name ignoring case
  EXPECT_EQ(acme.exe, "acme.exe");
  EXPECT_NE(listed[1].app.id, acme.id);
  const auto& game = listed[3].app;
  EXPECT_EQ(game.match_exe, "Game.exe");
  EXPECT_EQ(game.exe, "Game.exe");
  EXPECT_EQ(listed[4].app.match_exe, std::nullopt);
  EXPECT_EQ(listed[4].app.exe, "Updater2.exe");
  EXPECT_EQ(listed[5].app.match_exe, std::nullopt);  // the target itself
  const auto& calculator = listed[6].app;
  EXPECT_EQ(calculator.command, "explorer.exe");
  EXPECT_EQ(calculator.args, Args{"shell:AppsFolder\\Calc_x!App"});
  EXPECT_EQ(calculator.exe, "calculatorapp.exe");
  EXPECT_EQ(calculator.match_exe, "calculatorapp.exe");
  EXPECT_EQ(calculator.aka, "WindowsCalculator");
  EXPECT_EQ(calculator.source, Source::Store);
}

TEST(InstalledApps, SortedByNameCutAt1500WithSmallIconsOnly) {
  TestMachine m;
  std::vector<ListedApp> apps;
  for (int i = 1500; i >= 0; --i) {
    ListedApp l;
    l.app.name = fmt::format("App {:04}", i);
    l.app.id = installed_app_id(l.app.name, {});
    l.icon = ExeIcon{"C:\\none.exe"};
    apps.push_back(std::move(l));
  }
  // Two equal names (ignoring case) sort by id.
  apps[0].app.name = "app 0000";
  apps[0].app.id = "0000000000000000";
  // One with an icon that makes a small PNG; one whose only icon is the 64-px one of the program
  // an alias starts, noise whose PNG is over 12,288 bytes.
  const fs::path small = m.root() / "small.png";
  platform::RgbaImage picture{48, 48, std::vector<uint8_t>(48 * 48 * 4, 200)};
  ASSERT_TRUE(platform::sim::write_png(small, picture));
  m.add_store_app({{"aumid", "Small!App"}, {"icon", small.string()}});
  const fs::path noisy = m.root() / "noisy.exe";
  std::ofstream(noisy) << "not a program";
  picture = {64, 64, std::vector<uint8_t>(64 * 64 * 4)};
  std::mt19937 random(7);
  for (auto& byte : picture.rgba)
    byte = static_cast<uint8_t>(random());
  ASSERT_TRUE(platform::sim::write_png(noisy.string() + ".icon.png", picture));
  const fs::path alias = m.root() / "alias.exe";
  fs::create_symlink(m.root() / "nowhere.exe", alias);
  m.add_alias({{"path", alias.string()}, {"target", noisy.string()}});
  apps[1500].icon = AppsFolderIcon{"Small!App"};  // "App 0000"
  apps[1499].icon = ExeIcon{alias.string()};      // "App 0001"

  const auto list = installed_app_list(std::move(apps));
  ASSERT_EQ(list.size(), kMaxInstalledApps);
  EXPECT_EQ(list[0].id, "0000000000000000");
  EXPECT_EQ(list[1].name, "App 0000");
  EXPECT_TRUE(list[1].icon.has_value());
  EXPECT_FALSE(list[2].icon.has_value());
  EXPECT_EQ(list.back().name, "App 1498");  // "App 1499" is the 1,501st
}

TEST(InstalledApps, ListedOncePer600SecondsUnlessRefreshedAndSentInPages) {
  TestMachine m({.manual_clock = true});
  int listings = 0;
  InstalledAppsCache cache([&] {
    ++listings;
    return std::vector<FoundApp>{found("A", "C:\\A\\a.exe")};
  });
  state::LogCapture logs;
  EXPECT_EQ(cache.installed_apps(false)->size(), 1u);
  m.clock().advance(std::chrono::seconds(599));
  (void)cache.installed_apps(false);
  EXPECT_EQ(listings, 1);
  (void)cache.installed_apps(true);
  EXPECT_EQ(listings, 2);
  m.clock().advance(std::chrono::seconds(600));
  (void)cache.installed_apps(false);
  EXPECT_EQ(listings, 3);
  EXPECT_EQ(std::count(logs.messages.begin(), logs.messages.end(), "listed the installed apps"), 3);

  // A listing that fails is an empty list, cached like any other, and still one page.
  InstalledAppsCache failing([]() -> std::vector<FoundApp> { throw std::runtime_error("x"); });
  auto queue = std::make_shared<hub::OutboxQueue>();
  list_installed_apps_task(failing, hub::OutboxSender(queue), 9, false);
  auto sent = queue->take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<protocol::to_server::InstalledApps>(sent[0]),
            (protocol::to_server::InstalledApps{9, {}, false}));
  // A closed outbox: nothing more is tried.
  queue->close();
  list_installed_apps_task(cache, hub::OutboxSender(queue), 10, false);
  EXPECT_TRUE(queue->take_all().empty());
}

// The three sources on the simulated machine, with a real program for App Paths' name.
TEST(InstalledApps, StartMenuAppPathsAndStoreAppsOfTheMachine) {
  TestMachine m;
  if (!platform::sim::windows_toolchain_present())
    GTEST_SKIP() << platform::sim::kWindowsToolchainMissing;
  platform::sim::ProgramBuilder b(m.drive_folder("Program Files/Acme"));
  const fs::path acme = b.build("acme.exe", {.description = "Acme Studio"});
  const fs::path tool = b.build("tool.exe", {.version = std::nullopt});
  ASSERT_FALSE(tool.empty());
  auto& shell = platform::shell_items();
  const fs::path common = m.drive_folder("ProgramData/Microsoft/Windows/Start Menu/Programs");
  const fs::path user =
      m.drive_folder("Users/kv-user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs");
  fs::create_directories(common / "Acme");
  // Paths of the simulated machine are host paths ('/' between names).
  ASSERT_TRUE(shell.write_shortcut(common / "Acme" / "Acme.lnk",
                                   {"%ProgramFiles%/Acme/acme.exe", "--fast \"a b\"", "", "", 0}));
  const fs::path explorer = m.drive_folder("Windows") / "explorer.exe";
  std::ofstream(explorer) << "MZ";
  ASSERT_TRUE(shell.write_shortcut(user / "Acme Web.lnk",
                                   {explorer.string(), "https://acme.example", "", "", 0}));
  ASSERT_TRUE(shell.write_shortcut(user / "Gone.lnk", {"C:\\gone.exe", "", "", "", 0}));
  // Seven folders down is too deep.
  fs::path deep = user;
  for (int i = 0; i < 7; ++i)
    deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  ASSERT_TRUE(shell.write_shortcut(deep / "Deep.lnk", {tool.string(), "", "", "", 0}));
  m.set_registry_value(platform::RegHive::LocalMachine,
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\acme.exe", "",
                       platform::reg_string(acme.string()));
  m.set_registry_value(platform::RegHive::CurrentUser,
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe", "",
                       platform::reg_string("\"" + tool.string() + "\""));
  const fs::path package = m.drive_folder("Program Files/WindowsApps/Calc_1.0_x64__8wekyb3d8bbwe");
  std::ofstream(package / "AppxManifest.xml")
      << "<Package><Applications><Application Id=\"App\" Executable=\"CalculatorApp.exe\"/>"
         "</Applications></Package>";
  m.add_store_app({{"aumid", "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
                   {"name", "Calculator"},
                   {"package_path", package.string()}});
  m.add_store_app({{"aumid", "NoManifest_x!App"},
                   {"name", "No manifest"},
                   {"package_path", (m.root() / "nowhere").string()}});
  m.add_store_app({{"aumid", "C:\\Program Files\\Acme\\acme.exe"}, {"name", "By path"}});

  const auto candidates = list_installed_apps_windows();
  std::vector<std::string> names;
  for (const auto& c : candidates)
    names.push_back(c.name + "/" + std::string(protocol::source_name(c.source)));
  EXPECT_EQ(names,
            (std::vector<std::string>{"Acme/start_menu", "Acme Web/start_menu", "tool/app_paths",
                                      "Acme Studio/app_paths", "Calculator/store"}));
  EXPECT_EQ(candidates[0].args, (Args{"--fast", "a b"}));
  EXPECT_EQ(candidates[0].target, acme.string());

  const auto list = installed_app_list(filter_installed_apps(candidates, ""));
  names.clear();
  for (const auto& app : list)
    names.push_back(app.name);
  // The web link and the App Paths entry a shortcut already reaches are gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Acme", "Calculator", "tool"}));
  EXPECT_TRUE(list[0].icon.has_value());
  EXPECT_EQ(list[1].exe, "calculatorapp.exe");
  EXPECT_EQ(list[1].aka, "WindowsCalculator");
}

}  // namespace
}  // namespace kestrovan::apps
