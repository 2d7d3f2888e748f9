#include "apps/games.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "apps/path_texts.h"
#include "base/log.h"
#include "core/process_snapshot.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/window_queries.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::games";
constexpr char kGameConfigStore[] = "System\\GameConfigStore\\Children";
constexpr size_t kMaxGameConfigSubkeys = 4096;
constexpr size_t kMaxAncestors = 4;

// Parts of a game key.
constexpr std::string_view kGameLibraries[] = {
    "\\steamapps\\common\\", "\\epic games\\", "\\gog galaxy\\games\\",
    "\\xboxgames\\",         "\\riot games\\", "\\ubisoft game launcher\\games\\",
    "\\ea games\\",
};
// Tested first: the launchers' own folders inside game library folders.
constexpr std::string_view kNeverGames[] = {"\\epic games\\launcher\\",
                                            "\\riot games\\riot client\\"};

bool contains_any(std::string_view key, std::span<const std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return key.find(p) != std::string_view::npos; });
}

bool listed(std::span<const std::string> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::string game_reason_text(const GameReason& reason) {
  switch (reason.kind) {
    case GameReason::Kind::WindowsListsIt:
      return "Windows lists it";
    case GameReason::Kind::GameLibrary:
      return "game library";
    case GameReason::Kind::StartedBy:
      return fmt::format("started by {}", reason.launcher);
    case GameReason::Kind::StartedByAGame:
      return "started by a game";
    case GameReason::Kind::WentFullScreenBefore:
      return "went full screen before";
  }
  return {};
}

std::string game_key(std::string_view path) {
  return state::normalise_exe_path(path);
}

std::unique_ptr<GamesStore> load_games_file(std::optional<std::filesystem::path> path) {
  return GamesStore::load(std::move(path));
}

std::vector<std::string> game_config_store_exes() {
  auto& registry = platform::registry();
  auto key =
      registry.open(platform::RegHive::CurrentUser, kGameConfigStore, platform::RegAccess::Read);
  std::optional<std::vector<std::string>> names;
  std::string error;
  if (!key) {
    error = key.error().text;
  } else if (auto listed = (*key)->subkeys(); !listed) {
    error = listed.error().text;
  } else {
    names = std::move(listed).value();
  }
  if (!names) {
    KLOG_DEBUG(kTarget, fmt::format("no GameConfigStore list of games ({})", error));
    return {};
  }
  std::vector<std::string> out;
  size_t seen = 0;
  for (const auto& name : *names) {
    if (++seen > kMaxGameConfigSubkeys)
      break;
    auto sub =
        registry.open(platform::RegHive::CurrentUser, std::string(kGameConfigStore) + "\\" + name,
                      platform::RegAccess::Read);
    if (!sub)
      continue;
    auto value = (*sub)->value("MatchedExeFullPath");
    if (!value || value->bytes.size() > kRegistryValueBytes)
      continue;
    if (auto text = platform::reg_text(*value); text && !state::is_blank(*text))
      out.push_back(std::move(*text));
  }
  std::string shown;
  for (const auto& exe : out)
    shown += (shown.empty() ? "\"" : ", \"") + exe + "\"";
  KLOG_DEBUG(kTarget, fmt::format("Windows lists these games: [{}]", shown), {"count", out.size()});
  return out;
}

GameDetector game_detector(const GamesStore& store, std::span<const std::string> windows_listed) {
  GameDetector detector;
  for (const auto& exe : windows_listed)
    detector.windows_listed.push_back(game_key(exe));
  for (const auto& game : store.games())
    detector.remembered.push_back(game_key(game.exe));
  return detector;
}

std::optional<GameReason> classify_game_path(const GameDetector& detector, std::string_view path) {
  const std::string key = game_key(path);
  if (key.empty() || state::game_launcher_name(key) || contains_any(key, kNeverGames))
    return std::nullopt;
  if (listed(detector.windows_listed, key))
    return GameReason{GameReason::Kind::WindowsListsIt, {}};
  if (listed(detector.remembered, key))
    return GameReason{GameReason::Kind::WentFullScreenBefore, {}};
  if (contains_any(key, kGameLibraries))
    return GameReason{GameReason::Kind::GameLibrary, {}};
  return std::nullopt;
}

std::optional<GameReason> classify_game_process(const GameDetector& detector,
                                                std::string_view path,
                                                std::span<const std::string> ancestors) {
  if (state::is_blank(path) || state::game_launcher_name(game_key(path)))
    return std::nullopt;
  if (auto own = classify_game_path(detector, path))
    return own;
  const std::string key = game_key(path);
  for (size_t i = 0; i < std::min(ancestors.size(), kMaxAncestors); ++i) {
    const std::string& ancestor = ancestors[i];
    if (state::is_blank(ancestor))
      continue;
    if (classify_game_path(detector, ancestor))
      return GameReason{GameReason::Kind::StartedByAGame, {}};
    if (auto launcher = state::game_launcher_name(game_key(ancestor))) {
      const std::string ancestor_key = game_key(ancestor);
      const size_t cut = ancestor_key.rfind('\\');
      const std::string folder =
          (cut == std::string::npos ? std::string() : ancestor_key.substr(0, cut)) + "\\";
      if (key.starts_with(folder))
        return std::nullopt;  // one of the launcher's own programs
      return GameReason{GameReason::Kind::StartedBy, std::string(*launcher)};
    }
  }
  return std::nullopt;
}

GameScan detect_games(const GamesStore& store) {
  GameScan scan;
  for (const auto& process : core::list_processes())
    scan.process_start_times[process.pid] = process.start_time;
  for (const auto& window : list_top_level_windows())
    scan.windows.emplace(window.window, window);
  scan.detector = game_detector(store, game_config_store_exes());
  return scan;
}

WindowGame classify_window_game(const GameDetector& detector, WindowId window) {
  WindowGame out;
  out.pid = platform::window_process_id(window);
  if (out.pid == 0)
    return out;
  out.exe = core::process_image_path(out.pid).value_or("");
  std::vector<std::string> ancestors;
  for (uint32_t id :
       core::process_ancestor_ids(out.pid, core::process_parent_pairs(), kMaxAncestors))
    ancestors.push_back(core::process_image_path(id).value_or(""));
  out.reason = classify_game_process(detector, out.exe, ancestors);
  return out;
}

std::optional<std::string> remember_window_game(GamesStore& store, WindowId window) {
  const uint32_t pid = platform::window_process_id(window);
  if (pid == 0)
    return std::nullopt;
  auto exe = core::process_image_path(pid);
  if (!exe)
    return std::nullopt;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          platform::clock().system_now().time_since_epoch())
                          .count();
  if (!store.remember_game_exe(*exe, now))
    return std::nullopt;
  return exe;
}

}  // namespace kestrovan::apps
