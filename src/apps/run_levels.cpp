#include "apps/run_levels.h"

#include "apps/program_paths.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "state/path_text_helpers.h"

namespace kestrovan::apps {
namespace {

constexpr std::string_view kLayersKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
// The reader's buffer: 1024 UTF-16 units.
constexpr size_t kLayersValueBytes = 2048;

std::optional<std::string> layers_value(platform::RegHive hive, std::string_view full_path) {
  auto key = platform::registry().open(hive, kLayersKey, platform::RegAccess::Read);
  if (!key)
    return std::nullopt;
  auto value = (*key)->value(full_path);
  if (!value || value->type != platform::RegType::String || value->bytes.size() > kLayersValueBytes)
    return std::nullopt;
  return platform::reg_text(*value);
}

ProgramRunLevel run_level_of(const std::filesystem::path& path) {
  ProgramRunLevel level;
  level.manifest = state::manifest_run_level(path);
  level.compat = state::compat_layers_run_level(compat_layers_text(path.string()));
  return level;
}

}  // namespace

std::string compat_layers_text(std::string_view full_path) {
  std::string text;
  for (const auto hive : {platform::RegHive::CurrentUser, platform::RegHive::LocalMachine}) {
    if (auto value = layers_value(hive, full_path)) {
      text += ' ';
      text += *value;
    }
  }
  return text;
}

std::vector<ProgramRunLevel> app_run_level_from_compat_layers(
    std::string_view full_path,
    std::span<const std::string> further_commands) {
  std::vector<ProgramRunLevel> levels;
  levels.reserve(1 + further_commands.size());
  levels.push_back(run_level_of(std::filesystem::path(std::string(full_path))));
  for (const auto& command : further_commands) {
    const auto path = resolve_program_path(state::expand_percent_vars(command));
    levels.push_back(path ? run_level_of(*path) : ProgramRunLevel{});
  }
  return levels;
}

}  // namespace kestrovan::apps
