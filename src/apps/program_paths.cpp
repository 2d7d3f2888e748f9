#include "apps/program_paths.h"

#include <system_error>

#include "apps/path_texts.h"
#include "base/utf8.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell_items.h"

namespace kestrovan::apps {
namespace {

constexpr char kAppPathsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// SearchPathW into 1,024 units: a longer result does not fit.
constexpr size_t kSearchPathUnits = 1024;

bool exists_or_entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec))
    return true;
  // An app execution alias is an entry whose target is not a file of its own.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::optional<std::filesystem::path> app_paths_target(platform::RegHive hive,
                                                      const std::string& key_name) {
  auto key = platform::registry().open(hive, kAppPathsKey + key_name, platform::RegAccess::Read);
  if (!key)
    return std::nullopt;
  auto value = (*key)->value("");
  if (!value || value->bytes.size() > kRegistryValueBytes)
    return std::nullopt;
  auto text = platform::reg_text(*value);
  if (!text)
    return std::nullopt;
  const std::filesystem::path path(unquoted(*text));
  if (path.empty() || !exists_or_entry_exists(path))
    return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::filesystem::path> resolve_program_path(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  const std::filesystem::path path(text);
  if (path.is_absolute())
    return exists_or_entry_exists(path) ? std::optional(path) : std::nullopt;
  if (auto found = platform::shell_items().search_path(text, ".exe")) {
    const size_t units = utf8_to_utf16le(found->string()).size() / 2;
    if (units >= 1 && units < kSearchPathUnits)
      return found;
  }
  if (text.find_first_of("\\/") != std::string_view::npos)
    return std::nullopt;
  const std::string key_name =
      path.has_extension() ? std::string(text) : std::string(text) + ".exe";
  if (auto found = app_paths_target(platform::RegHive::CurrentUser, key_name))
    return found;
  return app_paths_target(platform::RegHive::LocalMachine, key_name);
}

}  // namespace kestrovan::apps
