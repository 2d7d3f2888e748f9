#include "apps/app_matcher.h"

#include "apps/app_icons.h"
#include "apps/path_texts.h"
#include "apps/process_matcher.h"
#include "base/ascii.h"
#include "state/text_rules.h"

namespace kestrovan::apps {

uint64_t app_id(std::string_view name) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char c : state::lower_case(name)) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return (hash & 0x3FFF'FFFF'FFFF'FFFFULL) | kAppIdBit;
}

std::string app_key(std::string_view command) {
  std::string key(unquoted(command_file_name(command)));
  for (char& c : key)
    c = ascii_lower(c);
  return key;
}

bool app_spec_matches_window(const state::AppSpec& app, const protocol::AppInfo& window) {
  if (app.match_title) {
    if (state::lower_case(window.title).find(state::lower_case(*app.match_title)) ==
        std::string::npos)
      return false;
    if (!app.match_exe)
      return true;
  } else if (!app.match_exe && apps_folder_aumid(app.command, app.args)) {
    return false;
  }
  const std::string_view expected = app.match_exe ? *app.match_exe : command_file_name(app.command);
  return exe_names_match(expected, window.exe);
}

std::optional<size_t> best_app_for_window(std::span<const state::AppSpec> apps,
                                          const protocol::AppInfo& window) {
  return best_app_for_window(apps, window, [](const state::AppSpec&) { return true; });
}

std::optional<size_t> best_app_for_window(
    std::span<const state::AppSpec> apps,
    const protocol::AppInfo& window,
    const std::function<bool(const state::AppSpec&)>& accepts) {
  std::optional<size_t> first;
  for (size_t i = 0; i < apps.size(); ++i) {
    if (!app_spec_matches_window(apps[i], window) || !accepts(apps[i]))
      continue;
    if (apps[i].match_title)
      return i;
    if (!first)
      first = i;
  }
  return first;
}

bool titled_app_takes_window(std::span<const state::AppSpec> apps,
                             const state::AppSpec& app,
                             const protocol::AppInfo& window) {
  if (app.match_title)
    return false;
  for (const auto& other : apps)
    if (other.match_title && app_spec_matches_window(other, window))
      return true;
  return false;
}

}  // namespace kestrovan::apps
