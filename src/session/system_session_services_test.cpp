// The run's games list as the system's services give it to every session: what one session
// records is in games.json and in the next session's list, and a forgotten game leaves both.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/services.h"
#include "platform/sim/testing/testing.h"
#include "session/session_services.h"

namespace kestrovan::session {
namespace {

std::string file_text(const std::filesystem::path& path) {
  auto bytes = platform::files().read(path);
  return bytes.ok() ? bytes.value() : std::string();
}

TEST(SystemSessionServicesGames, RecordedForgottenAndKeptInGamesJson) {
  platform::sim::TestMachine machine;
  const auto dir =
      std::filesystem::temp_directory_path() / ("kestrovan-games-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "games.json";
  auto store = std::shared_ptr<state::GamesStore>(state::GamesStore::load(file));
  RunSessionOptions options;
  options.games = store;
  auto services = system_session_services(nullptr, options);
  // Another session of the same run sees the same list.
  auto other = system_session_services(nullptr, options);

  EXPECT_TRUE(services->remembered_games().empty());
  EXPECT_TRUE(services->remember_game("C:\\Games\\Acme.exe"));
  EXPECT_FALSE(services->remember_game("c:/games/ACME.exe")) << "the same program";
  EXPECT_FALSE(services->remember_game("C:\\Program Files (x86)\\Steam\\steam.exe"))
      << "a launcher is never a game";
  EXPECT_EQ(other->remembered_games(), (std::vector<std::string>{"C:\\Games\\Acme.exe"}));
  EXPECT_NE(file_text(file).find("Acme.exe"), std::string::npos) << file_text(file);
  // What the next run reads.
  EXPECT_EQ(state::GamesStore::load(file)->games().size(), 1u);

  EXPECT_TRUE(other->forget_game_exe("C:\\Games\\Acme.exe"));
  EXPECT_FALSE(services->forget_game_exe("C:\\Games\\Acme.exe"));
  EXPECT_TRUE(services->remembered_games().empty());
  EXPECT_EQ(file_text(file).find("Acme.exe"), std::string::npos) << file_text(file);

  // Without a list nothing is kept.
  auto none = system_session_services(nullptr, RunSessionOptions{});
  EXPECT_FALSE(none->remember_game("C:\\Games\\Acme.exe"));
  EXPECT_TRUE(none->remembered_games().empty());
  EXPECT_FALSE(none->forget_game_exe("C:\\Games\\Acme.exe"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrovan::session
