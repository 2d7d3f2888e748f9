// Game detection: whether a program is a game, and why, for the session's full-screen and window
// policies. Four signs: Windows lists the program as a game (the user's GameConfigStore), it lies
// in a known game library folder, it was started by a game or a game launcher, or it went full
// screen in an earlier session (games.json, state/games_file.h).
//
// The store is shared behind its own lock; detection works on copies and takes none. Blocking:
// call from worker threads, never from the asynchronous runtime.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/window_list.h"
#include "state/games_file.h"

namespace kestrovan::apps {

using GamesStore = state::GamesStore;

struct GameReason {
  enum class Kind { WindowsListsIt, GameLibrary, StartedBy, StartedByAGame, WentFullScreenBefore };
  Kind kind = Kind::WindowsListsIt;
  std::string launcher;  // StartedBy: the launcher's name as the table spells it
  bool operator==(const GameReason&) const = default;
};
// "Windows lists it", "game library", "started by {}", "started by a game", "went full screen
// before".
std::string game_reason_text(const GameReason& reason);

// Two paths name the same game when their keys are equal: trimmed, '/' as '\', lower case.
std::string game_key(std::string_view path);

// games.json: without a path an empty store that is never written; an unreadable file an empty
// store; a file that does not read the warning "{} is unreadable ({}): starting over" and an
// empty store, replaced at the next change.
std::unique_ptr<GamesStore> load_games_file(std::optional<std::filesystem::path> path);

// The programs the user's GameConfigStore lists (HKCU System\GameConfigStore\Children, the
// "MatchedExeFullPath" of at most 4,096 subkeys), in order.
std::vector<std::string> game_config_store_exes();

struct GameDetector {
  std::vector<std::string> windows_listed;  // game keys
  std::vector<std::string> remembered;      // game keys
};
GameDetector game_detector(const GamesStore& store, std::span<const std::string> windows_listed);

// One path: none when blank, a launcher or under a never-games folder; else Windows' list, the
// remembered games, the game library folders, in this order.
std::optional<GameReason> classify_game_path(const GameDetector& detector, std::string_view path);
// A process by its program and up to four ancestors' programs (parent first): its own test, then
// an ancestor that is a game (StartedByAGame) or a launcher (StartedBy, unless the program lies in
// the launcher's own folder).
std::optional<GameReason> classify_game_process(const GameDetector& detector,
                                                std::string_view path,
                                                std::span<const std::string> ancestors);

// What was on the machine when a session began: the start time of every process by id, the
// top-level windows by handle (their app process and visibility), and the detector. The session's
// game watch starts from it.
struct GameScan {
  std::unordered_map<uint32_t, uint64_t> process_start_times;  // FILETIME units
  std::unordered_map<WindowId, TopLevelWindow> windows;
  GameDetector detector;
};
GameScan detect_games(const GamesStore& store);

// A window's game verdict with its owner process and that process's program path (empty when
// unknown); no reason and pid 0 when the window has no process.
struct WindowGame {
  std::optional<GameReason> reason;
  std::string exe;
  uint32_t pid = 0;
};
WindowGame classify_window_game(const GameDetector& detector, WindowId window);

// Remembers the program of the window's owner process (a window that went full screen); the path
// when it was newly remembered, none when it was known already or the owner or its path is
// unknown.
std::optional<std::string> remember_window_game(GamesStore& store, WindowId window);

}  // namespace kestrovan::apps
