#include "install/install_paths.h"

#include "platform/files.h"
#include "platform/services.h"
#include "state/text_rules.h"

namespace kestrovan::install {

Result<std::filesystem::path, Error> machine_agent_path() {
  auto folder = program_files_install_dir();
  if (!folder)
    return Err{std::move(folder).take_error()};
  return *folder / kAgentFileName;
}

bool machine_install_present() {
  auto agent = machine_agent_path();
  if (!agent)
    return false;
  auto facts = platform::files().facts(*agent);
  return facts && facts->exists;
}

std::string normalized_path_text(std::string_view path) {
  std::string text = state::utf8_lossy(path);
  for (char& c : text) {
    if (c == '/')
      c = '\\';
  }
  if (text.starts_with("\\\\?\\"))
    text.erase(0, 4);
  while (!text.empty() && text.back() == '\\')
    text.pop_back();
  return state::lower_case(text);
}

bool path_within(std::string_view path, std::string_view folder) {
  const std::string f = normalized_path_text(folder);
  if (f.empty())
    return false;
  const std::string p = normalized_path_text(path);
  return p.starts_with(f) && (p.size() == f.size() || p[f.size()] == '\\');
}

bool paths_equal_ignoring_case(const std::filesystem::path& a, const std::filesystem::path& b) {
  return state::lower_case(state::utf8_lossy(a.string())) ==
         state::lower_case(state::utf8_lossy(b.string()));
}

bool compare_windows_paths(const std::filesystem::path& path, const std::filesystem::path& folder) {
  return state::is_strictly_inside(path, folder);
}

}  // namespace kestrovan::install
