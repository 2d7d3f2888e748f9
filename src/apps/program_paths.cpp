#include "apps/program_paths.h"

#include <system_error>

#include "apps/path_texts.h"
#include "base/utf8.h"
#include "platform/command_line.h"
#include "platform/program_files.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/shell_items.h"
#include "protocol/text_checks.h"

namespace kestrovan::apps {
namespace {

constexpr char kAppPathsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// SearchPathW into 1,024 units: a longer result does not fit.
constexpr size_t kSearchPathUnits = 1024;

bool exists_or_entry_exists(const std::filesystem::path& given) {
  const std::filesystem::path path = platform::program_file(given.string());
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
  if (platform::is_full_program_path(text))
    return exists_or_entry_exists(path) ? std::optional(path) : std::nullopt;
  if (auto found = platform::shell_items().search_path(text, ".exe")) {
    // Found as the search gives it, in Windows' form (the image path the started process has).
    const std::filesystem::path windows = platform::windows_program_path(*found);
    const size_t units = utf8_to_utf16le(windows.string()).size() / 2;
    if (units >= 1 && units < kSearchPathUnits)
      return windows;
  }
  if (text.find_first_of("\\/") != std::string_view::npos)
    return std::nullopt;
  const std::string key_name =
      path.has_extension() ? std::string(text) : std::string(text) + ".exe";
  if (auto found = app_paths_target(platform::RegHive::CurrentUser, key_name))
    return found;
  return app_paths_target(platform::RegHive::LocalMachine, key_name);
}

namespace {

// What a run of a command line's words names when it is a program file (a folder named like the
// start of a path, "C:\\Program Files", is none).
std::optional<std::filesystem::path> program_file_at(std::string_view text) {
  auto found = resolve_program_path(text);
  std::error_code ec;
  if (found && std::filesystem::is_directory(platform::program_file(found->string()), ec))
    return std::nullopt;
  return found;
}

}  // namespace

ProgramCommand program_command(std::string_view command) {
  const std::string_view text = protocol::trim_white_space(command);
  if (text.empty())
    return {std::string(command), {}};
  // A whole text that names a program is the program, spaces and all.
  if (text.front() != '"') {
    if (auto whole = resolve_program_path(text))
      return {whole->string(), {}};
  }
  std::vector<std::string> words = platform::split_command_line(text);
  if (words.empty())
    return {std::string(text), {}};
  if (text.front() == '"') {
    std::string program = std::move(words.front());
    words.erase(words.begin());
    if (auto found = resolve_program_path(program))
      program = found->string();
    return {std::move(program), std::move(words)};
  }
  // Unquoted with spaces: the program is a run of words that names one. CreateProcess takes the
  // shortest ("C:\Program" before "C:\Program Files\Slow"), so that a file planted at
  // "C:\Program.exe" would run in place of the program; the longest is taken here.
  std::vector<size_t> cuts;
  for (size_t cut = text.find_first_of(" \t"); cut != std::string_view::npos;
       cut = text.find_first_of(" \t", cut + 1))
    cuts.push_back(cut);
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    const size_t cut = *it;
    const std::string_view head = text.substr(0, cut);
    auto found = program_file_at(head);
    if (!found && file_name_of(head).find('.') == std::string_view::npos)
      found = program_file_at(std::string(head) + ".exe");
    if (found) {
      return {found->string(),
              platform::split_command_line(protocol::trim_white_space(text.substr(cut)))};
    }
  }
  return {std::string(text), {}};
}

}  // namespace kestrovan::apps
