#include "apps/games.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "state/testing/test_folder.h"

namespace kestrovan::apps {
namespace {

namespace fs = std::filesystem;
using Kind = GameReason::Kind;
using platform::sim::TestMachine;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(GameDetection, TheSignsInTheirOrder) {
  TestMachine m;
  auto store = load_games_file(m.root() / "games.json");
  ASSERT_TRUE(store->remember_game_exe("D:\\Old\\Played.exe", 100));
  const std::vector<std::string> windows = {"C:/Listed/LISTED.exe"};
  const auto detector = game_detector(*store, windows);
  const std::string steam = "C:\\Program Files (x86)\\Steam\\Steam.exe";
  const std::string epic = "C:\\Program Files\\Epic Games\\Launcher\\Portal\\Binaries\\Epic.exe";

  struct Case {
    const char* what;
    std::string path;
    std::vector<std::string> ancestors;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"a Steam library, any slashes and case",
       "c:/steam/SteamApps/Common/Doom/doom.exe",
       {},
       "game library"},
      {"Epic's launcher inside Epic's folder", epic, {}, std::nullopt},
      {"an Epic game", "C:\\Program Files\\Epic Games\\Fortnite\\f.exe", {}, "game library"},
      {"Riot's client", "C:\\Riot Games\\Riot Client\\RiotClientServices2.exe", {}, std::nullopt},
      {"Windows lists it", " c:\\listed\\listed.exe ", {}, "Windows lists it"},
      {"went full screen before", "d:/old/played.EXE", {}, "went full screen before"},
      {"Steam itself", steam, {}, std::nullopt},
      {"Steam itself, whatever started it", steam, {"C:\\Listed\\Listed.exe"}, std::nullopt},
      {"a plain program", "C:\\Tools\\tool.exe", {}, std::nullopt},
      {"blank", "  ", {}, std::nullopt},
      {"started by Steam from a library: its own sign first",
       "D:\\SteamLibrary\\steamapps\\common\\Game\\game.exe",
       {steam},
       "game library"},
      {"started by Steam from elsewhere",
       "D:\\Games\\Indie\\indie.exe",
       {steam},
       "started by Steam.exe"},
      {"inside Steam's own folder",
       "C:\\Program Files (x86)\\Steam\\bin\\helper.exe",
       {steam},
       std::nullopt},
      {"started by a game Windows lists",
       "C:\\Tools\\crash-reporter.exe",
       {"C:\\Listed\\Listed.exe"},
       "started by a game"},
      {"a launcher as grandparent, plain parent",
       "C:\\Games\\x.exe",
       {"C:\\Windows\\explorer.exe", "", "C:\\Battle.net\\BATTLE.NET.EXE"},
       "started by Battle.net.exe"},
      {"no more than four ancestors",
       "C:\\Games\\x.exe",
       {"C:\\a.exe", "C:\\b.exe", "C:\\c.exe", "C:\\d.exe", steam},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto reason = classify_game_process(detector, c.path, c.ancestors);
    EXPECT_EQ(reason ? std::optional(game_reason_text(*reason)) : std::nullopt, c.reason) << c.what;
  }
  EXPECT_EQ(classify_game_process(detector, "D:\\Games\\Indie\\indie.exe", std::vector{steam}),
            (GameReason{Kind::StartedBy, "Steam.exe"}));
}

TEST(GameDetection, WindowsListOfGamesFromTheRegistry) {
  TestMachine m;
  state::LogCapture logs;
  EXPECT_TRUE(game_config_store_exes().empty());
  ASSERT_EQ(logs.messages.size(), 1u);
  EXPECT_TRUE(logs.messages[0].starts_with("no GameConfigStore list of games ("));
  const std::string children = "System\\GameConfigStore\\Children\\";
  m.set_registry_value(platform::RegHive::CurrentUser, children + "a", "MatchedExeFullPath",
                       platform::reg_string("C:\\Games\\A\\a.exe"));
  m.set_registry_value(platform::RegHive::CurrentUser, children + "b", "MatchedExeFullPath",
                       platform::reg_string("   "));
  m.set_registry_value(platform::RegHive::CurrentUser, children + "c", "MatchedExeFullPath",
                       platform::reg_dword(3));
  m.set_registry_value(
      platform::RegHive::CurrentUser, children + "d", "MatchedExeFullPath",
      platform::reg_string("%ProgramFiles%\\D\\d.exe", platform::RegType::ExpandString));
  m.set_registry_value(platform::RegHive::CurrentUser, children + "e", "Other",
                       platform::reg_string("C:\\e.exe"));
  logs.messages.clear();
  EXPECT_EQ(game_config_store_exes(),
            (std::vector<std::string>{"C:\\Games\\A\\a.exe", "%ProgramFiles%\\D\\d.exe"}));
  EXPECT_EQ(
      logs.messages,
      std::vector<std::string>{
          "Windows lists these games: [\"C:\\Games\\A\\a.exe\", \"%ProgramFiles%\\D\\d.exe\"]"});
}

TEST(GameDetection, GamesJsonIsACacheThatStartsOverWhenDamaged) {
  TestMachine m;
  const fs::path file = m.root() / "games.json";
  std::ofstream(file) << "{not json";
  state::LogCapture logs;
  auto store = load_games_file(file);
  EXPECT_TRUE(store->games().empty());
  ASSERT_EQ(logs.messages.size(), 1u);
  EXPECT_TRUE(logs.messages[0].starts_with(file.string() + " is unreadable ("));
  EXPECT_TRUE(logs.messages[0].ends_with("): starting over"));
  EXPECT_EQ(read_text(file), "{not json");  // kept until the next change

  EXPECT_TRUE(store->remember_game_exe("C:\\Games\\Doom\\doom.exe", 100));
  EXPECT_FALSE(store->remember_game_exe("c:/games/DOOM/Doom.EXE", 200));
  EXPECT_FALSE(store->remember_game_exe("C:\\Steam\\steam.exe", 300));
  EXPECT_EQ(read_text(file),
            "{\n  \"games\": [\n    {\n      \"exe\": \"C:\\\\Games\\\\Doom\\\\doom.exe\",\n"
            "      \"first_seen\": 100,\n      \"last_seen\": 200\n    }\n  ]\n}");
  fs::remove(file);
  EXPECT_FALSE(store->forget_game_exe("C:\\Other.exe"));
  EXPECT_FALSE(fs::exists(file));  // nothing forgotten, nothing written
  EXPECT_TRUE(store->forget_game_exe("C:/GAMES/doom/doom.exe"));
  EXPECT_EQ(read_text(file), "{\n  \"games\": []\n}");
}

TEST(GameDetection, AnAppWindowOfALibraryGameIsClassifiedAndRememberedOnce) {
  using namespace std::chrono_literals;
  TestMachine m;
  const auto app =
      m.sim_app("Program Files (x86)/Steam/steamapps/common/Quest/Quest.exe",
                {{"steps", {{{"window", {{"class", "QuestMain"}, {"title", "Quest"}}}}}}});
  auto child = m.spawn({app.path.string()});
  std::optional<WindowId> window;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !window && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    for (const auto& w : list_top_level_windows()) {
      if (auto facts = platform::desktop().facts(w.window); facts && facts->pid == child.pid())
        window = w.window;
    }
  }
  ASSERT_TRUE(window);

  auto store = load_games_file(m.root() / "games.json");
  const GameScan scan = detect_games(*store);
  ASSERT_TRUE(scan.windows.contains(*window));
  EXPECT_EQ(scan.windows.at(*window).app_process_id, child.pid());
  ASSERT_TRUE(scan.process_start_times.contains(child.pid()));
  EXPECT_EQ(scan.process_start_times.at(child.pid()), child.ref().start_time);

  const WindowGame game = classify_window_game(scan.detector, *window);
  EXPECT_EQ(game.pid, child.pid());
  EXPECT_EQ(game.exe, app.windows_path);
  EXPECT_EQ(game.reason, (GameReason{Kind::GameLibrary, {}}));

  EXPECT_EQ(remember_window_game(*store, *window), app.windows_path);
  EXPECT_EQ(remember_window_game(*store, *window), std::nullopt);  // known already
  ASSERT_EQ(store->games().size(), 1u);
  EXPECT_EQ(classify_window_game(game_detector(*store, {}), *window).reason,
            (GameReason{Kind::WentFullScreenBefore, {}}));  // remembered before the library test

  // A window that is gone has no process: no verdict, nothing remembered.
  child.kill();
  child.wait(10s);
  const WindowGame none = classify_window_game(scan.detector, 0x7777);
  EXPECT_EQ(none.pid, 0u);
  EXPECT_FALSE(none.reason);
  EXPECT_EQ(remember_window_game(*store, 0x7777), std::nullopt);
}

}  // namespace
}  // namespace kestrovan::apps
