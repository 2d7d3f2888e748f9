#include "apps/list_apps.h"

#include <fmt/format.h>

#include "apps/app_matcher.h"
#include "apps/apps_manager.h"
#include "apps/window_list.h"
#include "state/managed_file.h"
#include "state/settings_file.h"

namespace kestrovan::apps {

std::string list_apps_line(const protocol::AppInfo& entry) {
  const std::string& second = entry.window_title ? *entry.window_title : entry.exe;
  return fmt::format("0x{:08x}  {:<24}  {:<40} {}", entry.id, entry.title, second,
                     is_app_id(entry.id) ? "not running" : "");
}

std::string list_apps_text(const state::ConfigPaths& paths) {
  const auto settings = state::load_settings_file(paths.settings_file);
  auto manager = apps_manager_new(settings.apps);
  if (auto kept = state::load_managed_config(state::managed_json_path(paths.pairing_file)))
    manager->apply_apps_settings(*kept);
  const auto windows = list_open_windows();
  std::string text;
  for (const auto& entry : manager->apps_for_open_windows(windows)) {
    text += list_apps_line(entry);
    text += '\n';
  }
  return text;
}

}  // namespace kestrovan::apps
