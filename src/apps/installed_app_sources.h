// The three places the signed-in user's installed apps are found: the Start menu's shortcuts (the
// common Programs folder, then the user's), the App Paths registrations (HKCU, then HKLM) and the
// Store apps of the shell's Apps folder. Each source answers candidates as it finds them; the
// filters, ids and icons come after (installed_apps.h). Blocking; one listing thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_icons.h"
#include "protocol/installed_app.h"

namespace kestrovan::apps {

// One candidate as its source reports it.
struct FoundApp {
  std::string name;
  std::string target;  // the program path, or "explorer.exe" for a Store app
  std::vector<std::string> args;
  std::optional<std::string> aka;
  std::optional<std::string> working_dir;
  std::optional<std::string> exe_hint;  // the program a Store app's manifest names
  IconSource icon;
  protocol::Source source = protocol::Source::StartMenu;
  bool operator==(const FoundApp&) const = default;
};

// Limits of one listing.
inline constexpr size_t kMaxShortcutFiles = 4000;
inline constexpr int kMaxFolderDepth = 7;
inline constexpr size_t kMaxAppPathsSubkeys = 4000;
inline constexpr size_t kMaxAppsFolderItems = 4000;

// The three sources in order.
std::vector<FoundApp> list_installed_apps_windows();
std::vector<FoundApp> list_start_menu_apps();
std::vector<FoundApp> list_app_paths_apps();
std::vector<FoundApp> list_store_apps();

// The shortcut files below the folders, in walking order (entries by name bytes, folders below
// depth 7 and files past 4,000 left out; a link to a folder counts as a file).
std::vector<std::filesystem::path> shortcut_files(const std::vector<std::filesystem::path>& roots);
// A shortcut as a candidate; none when it does not read or its target does not exist.
std::optional<FoundApp> resolve_shortcut(const std::filesystem::path& shortcut);

}  // namespace kestrovan::apps
