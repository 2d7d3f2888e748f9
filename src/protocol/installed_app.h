// InstalledApp: one entry of the PC's installed-app list as the `installed_apps` message carries it.
// `aka`, `working_dir`, `match_exe` and `icon` are left out when none, `args` when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_read.h"

namespace kestrovan::protocol {

// Where the app was found.
enum class Source : uint8_t { StartMenu, AppPaths, Store, Demo };
std::string_view source_name(Source value);  // "start_menu", "app_paths", "store", "demo"

struct InstalledApp {
  std::string id;
  std::string name;
  std::optional<std::string> aka;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  std::optional<std::string> match_exe;
  std::string exe;
  Source source = Source::StartMenu;
  std::optional<std::string> icon;  // base64 PNG
  friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

bool read_value(json::Source& s, Source& out);
void write_value(json::JsonWriter& w, Source value);
bool read_value(json::Source& s, InstalledApp& out);
void write_value(json::JsonWriter& w, const InstalledApp& value);

// The compact JSON of one app (the form whose length the paging measures).
std::string encode_installed_app(const InstalledApp& app);

// Paging of `installed_apps` answers: every page counts a 256-byte reserve, and its apps' sizes
// with the reserve stay within 163,840 bytes (160 KiB), so each page's message stays below that.
inline constexpr uint64_t kInstalledAppsPageBudget = 163840;
inline constexpr uint64_t kInstalledAppsPageReserve = 256;
inline constexpr uint64_t kInstalledAppLargest = kInstalledAppsPageBudget - kInstalledAppsPageReserve;

// The size of one app on a page: its compact JSON length plus 1 (the separating comma).
uint64_t installed_app_json_len(const InstalledApp& app);

// The list cut into pages in list order: an app over the largest size loses its icon, and is left
// out when it is still too large. Always at least one page, possibly empty.
std::vector<std::vector<InstalledApp>> paged_installed_apps(std::vector<InstalledApp> apps);

}  // namespace kestrovan::protocol
