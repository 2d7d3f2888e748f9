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

}  // namespace kestrovan::protocol
