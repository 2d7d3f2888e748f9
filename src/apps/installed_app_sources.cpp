#include "apps/installed_app_sources.h"

#include <algorithm>
#include <system_error>

#include "apps/appx_manifest.h"
#include "apps/command_line.h"
#include "apps/path_texts.h"
#include "apps/version_resource.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/program_files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell_items.h"
#include "state/path_text_helpers.h"
#include "state/text_rules.h"

namespace kestrovan::apps {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::apps::installed";
constexpr char kAppPathsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
// The shell's buffers: GetPath and GetWorkingDirectory into 1,024 units, GetArguments into
// 4,096; registry key names up to 256 units, string values into 2,048 bytes.
constexpr size_t kPathUnits = 1024;
constexpr size_t kArgumentUnits = 4096;
constexpr size_t kKeyNameUnits = 256;

size_t utf16_units(std::string_view text) {
  return utf8_to_utf16le(text).size() / 2;
}

// A target or registered program, named by its Windows path or a path of this build's files.
bool exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(platform::program_file(path.string()), ec);
}

std::string stem_of(std::string_view path) {
  std::string_view name = file_name_of(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0)
    name = name.substr(0, dot);
  return std::string(name);
}

void walk(const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& out) {
  if (depth >= kMaxFolderDepth || out.size() >= kMaxShortcutFiles)
    return;
  auto& files = platform::files();
  auto names = files.list(folder);
  if (!names)
    return;
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const auto path = folder / name;
    auto facts = files.facts(path);
    if (!facts || !facts->exists)
      continue;
    if (facts->is_directory && !facts->is_link) {
      walk(path, depth + 1, out);
      if (out.size() >= kMaxShortcutFiles)
        return;
    } else if (ascii_iends_with(name, ".lnk")) {
      out.push_back(path);
      if (out.size() >= kMaxShortcutFiles)
        return;
    }
  }
}

// The FileDescription of the program's version resource, else its file name's stem.
std::string program_name(const std::string& target) {
  if (auto block = version_block_of(target)) {
    if (auto description = version_string(*block, "FileDescription"))
      return *description;
  }
  return stem_of(target);
}

void add_app_paths_apps(platform::RegHive hive, std::vector<FoundApp>& out) {
  auto& registry = platform::registry();
  auto key = registry.open(hive, kAppPathsKey, platform::RegAccess::Read);
  if (!key)
    return;
  auto names = (*key)->subkeys();
  if (!names)
    return;
  size_t seen = 0;
  for (const auto& name : *names) {
    if (++seen > kMaxAppPathsSubkeys)
      break;
    if (utf16_units(name) > kKeyNameUnits)
      continue;
    auto sub =
        registry.open(hive, std::string(kAppPathsKey) + "\\" + name, platform::RegAccess::Read);
    if (!sub)
      continue;
    auto value = (*sub)->value("");
    if (!value || value->bytes.size() > kRegistryValueBytes)
      continue;
    auto text = platform::reg_text(*value);
    if (!text)
      continue;
    const std::string target = state::expand_percent_vars(unquoted(*text));
    if (target.empty() || !exists(target))
      continue;
    FoundApp app;
    app.name = program_name(target);
    app.aka = stem_of(target);
    app.target = target;
    app.icon = ExeIcon{target};
    app.source = protocol::Source::AppPaths;
    out.push_back(std::move(app));
  }
}

// "Family_PublisherId!AppId": the family's name before its first "_", then its last
// "."-separated part ("Microsoft.WindowsCalculator_8wekyb3d8bbwe" gives "WindowsCalculator").
std::string short_family_name(std::string_view family) {
  family = family.substr(0, family.find('_'));
  const size_t dot = family.rfind('.');
  return std::string(dot == std::string_view::npos ? family : family.substr(dot + 1));
}

}  // namespace

std::vector<std::filesystem::path> shortcut_files(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::filesystem::path> out;
  for (const auto& root : roots)
    walk(root, 0, out);
  return out;
}

std::optional<FoundApp> resolve_shortcut(const std::filesystem::path& shortcut) {
  auto& shell = platform::shell_items();
  auto link = shell.read_shortcut(shortcut);
  if (!link || utf16_units(link->target) >= kPathUnits)
    return std::nullopt;
  FoundApp app;
  app.target = state::expand_percent_vars(link->target);
  if (app.target.empty() || !exists(app.target))
    return std::nullopt;
  if (utf16_units(link->args) < kArgumentUnits)
    app.args = split_command_line(link->args);
  if (!link->working_dir.empty() && utf16_units(link->working_dir) < kPathUnits)
    app.working_dir = state::expand_percent_vars(link->working_dir);
  if (!state::is_blank(link->icon)) {
    app.icon = FileIcon{link->icon, link->icon_index};
  } else {
    app.icon = ExeIcon{app.target};
  }
  const std::string stem = shortcut.stem().string();
  app.aka = stem;
  std::string name = shell.display_name(shortcut).value_or("");
  if (ascii_iends_with(name, ".lnk"))
    name.resize(name.size() - 4);
  app.name = name.empty() ? stem : name;
  app.source = protocol::Source::StartMenu;
  return app;
}

std::vector<FoundApp> list_start_menu_apps() {
  auto& machine = platform::machine();
  std::vector<std::filesystem::path> roots;
  for (auto folder :
       {platform::KnownFolder::CommonStartMenuPrograms, platform::KnownFolder::StartMenuPrograms}) {
    if (auto path = machine.known_folder(folder))
      roots.push_back(*path);
  }
  std::vector<FoundApp> out;
  for (const auto& shortcut : shortcut_files(roots)) {
    if (auto app = resolve_shortcut(shortcut))
      out.push_back(std::move(*app));
  }
  return out;
}

std::vector<FoundApp> list_app_paths_apps() {
  std::vector<FoundApp> out;
  add_app_paths_apps(platform::RegHive::CurrentUser, out);
  add_app_paths_apps(platform::RegHive::LocalMachine, out);
  return out;
}

std::vector<FoundApp> list_store_apps() {
  auto items = platform::shell_items().apps_folder();
  if (!items) {
    KLOG_DEBUG(kTarget, "no Start menu app list to read Store apps from: " + items.error().text);
    return {};
  }
  std::vector<FoundApp> out;
  auto& files = platform::files();
  size_t seen = 0;
  for (const auto& item : *items) {
    if (++seen > kMaxAppsFolderItems)
      break;
    const std::string& aumid = item.aumid;
    const size_t bang = aumid.find('!');
    if (bang == std::string::npos || bang == 0 || bang + 1 == aumid.size() ||
        aumid.find_first_of("\\/") != std::string::npos) {
      continue;  // a desktop program listed by its path or a folder id
    }
    if (!item.package_path)
      continue;
    auto manifest = files.read(*item.package_path / "AppxManifest.xml");
    if (!manifest || !is_valid_utf8(*manifest))
      continue;
    auto exe = read_appx_manifest_app(*manifest, std::string_view(aumid).substr(bang + 1));
    if (!exe || !item.name)
      continue;
    FoundApp app;
    app.name = *item.name;
    app.target = "explorer.exe";
    app.args = {"shell:AppsFolder\\" + aumid};
    app.aka = short_family_name(std::string_view(aumid).substr(0, bang));
    app.exe_hint = std::move(*exe);
    app.icon = AppsFolderIcon{aumid};
    app.source = protocol::Source::Store;
    out.push_back(std::move(app));
  }
  return out;
}

std::vector<FoundApp> list_installed_apps_windows() {
  std::vector<FoundApp> out = list_start_menu_apps();
  for (auto* source : {&list_app_paths_apps, &list_store_apps}) {
    auto more = source();
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

}  // namespace kestrovan::apps
