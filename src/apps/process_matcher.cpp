#include "apps/process_matcher.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.h"
#include "base/path_text.h"
#include "core/utf8.h"
#include "protocol/text_checks.h"

namespace kestrovan::apps {
namespace {

constexpr std::array<std::string_view, 3> kProgramFiles = {"program files", "program files (x86)",
                                                           "program files (arm)"};
// Folders that hold a program's binaries below its own folder.
constexpr std::array<std::string_view, 10> kBinariesFolders = {
    "binaries", "bin32", "bin64", "win32", "win64", "amd64", "arm64", "bin", "x86", "x64"};

template <size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

std::vector<std::string> split_components(std::string_view normal) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t cut = normal.find('\\', start);
    parts.emplace_back(normal.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos)
      return parts;
    start = cut + 1;
  }
}

std::string join(std::span<const std::string> parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i)
      out += '\\';
    out += parts[i];
  }
  return out;
}

// The normalised image path lies inside the folder (the "\" after it counts).
bool inside(const std::optional<std::string>& folder, const std::optional<std::string>& image) {
  if (!folder || !image)
    return false;
  const std::string normal = normalise_program_path(*image);
  return normal.size() > folder->size() && normal.starts_with(*folder) &&
         normal[folder->size()] == '\\';
}

}  // namespace

std::string normalise_program_path(std::string_view path) {
  std::string_view trimmed = protocol::trim_white_space(path);
  while (!trimmed.empty() && trimmed.front() == '"')
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"')
    trimmed.remove_suffix(1);
  std::string text(trimmed);
  std::replace(text.begin(), text.end(), '/', '\\');
  text = protocol::to_lower(text);
  if (text.starts_with("\\\\?\\"))
    text.erase(0, 4);
  while (text.size() > 1 && text.back() == '\\')
    text.pop_back();
  return text;
}

bool is_shared_folder(std::span<const std::string> c, size_t depth) {
  if (depth <= 1)
    return true;
  if (depth > c.size())
    return false;
  if (c[1] == "windows")
    return true;
  const bool users = c[1] == "users";
  switch (depth) {
    case 2:
      return one_of(c[1], {"tmp", "temp", "users", "programdata"}) || one_of(c[1], kProgramFiles);
    case 3:
      return users || (one_of(c[1], kProgramFiles) &&
                       one_of(c[2], {"windows nt", "windowsapps", "common files"}));
    case 4:
      return users && one_of(c[3], {"documents", "downloads", "desktop", "appdata"});
    case 5:
      return users && c[3] == "appdata" && one_of(c[4], {"locallow", "roaming", "local"});
    case 6:
      return users && c[3] == "appdata" &&
             ((c[4] == "roaming" && c[5] == "microsoft") ||
              (c[4] == "local" && one_of(c[5], {"temp", "programs", "microsoft"})));
    case 7:
      return users && c[3] == "appdata" && c[4] == "local" && c[5] == "microsoft" &&
             c[6] == "windowsapps";
    default:
      return false;
  }
}

std::optional<std::string> install_folder_of(std::string_view program_path) {
  const auto c = split_components(normalise_program_path(program_path));
  const size_t n = c.size();
  const auto is_drive = [](const std::string& d) {
    return d.size() == 2 && ((d[0] >= 'a' && d[0] <= 'z') || (d[0] >= 'A' && d[0] <= 'Z')) &&
           d[1] == ':';
  };
  if (n < 3 || !is_drive(c[0]))
    return std::nullopt;
  // A packaged app: the package's folder under WindowsApps.
  const auto apps = std::find(c.begin(), c.end(), "windowsapps");
  if (apps != c.end()) {
    const size_t k = static_cast<size_t>(apps - c.begin());
    if (k + 2 < n)
      return join(c, k + 2);
  }
  size_t e = n - 1;
  if (n >= 4 && one_of(c[n - 2], kBinariesFolders) && !is_shared_folder(c, n - 2))
    e = n - 2;
  if (is_shared_folder(c, e))
    return std::nullopt;
  return join(c, e);
}

ProcessMatcher::ProcessMatcher(std::string_view path,
                               std::optional<std::string> aumid,
                               uint64_t start)
    : program_file_name(file_name_of(path)),
      install_folder(install_folder_of(path)),
      app_user_model_id(std::move(aumid)),
      start_time(start) {
  if (path.find_first_of("\\/") != std::string_view::npos)
    program_path = normalise_program_path(path);
}

std::string_view launch_relation_text(LaunchRelation relation) {
  switch (relation) {
    case LaunchRelation::InInstallFolder:
      return "its program is in the app's installation folder";
    case LaunchRelation::SameProgram:
      return "it runs the program started";
    case LaunchRelation::SameAppId:
      return "it has the app's AppUserModelID";
  }
  return "none";
}

std::string_view launch_relation_text(std::optional<LaunchRelation> relation) {
  return relation ? launch_relation_text(*relation) : "none";
}

std::optional<LaunchRelation> launch_relation_of_process(const ProcessMatcher& m,
                                                         std::string_view exe_name,
                                                         const std::optional<std::string>& image,
                                                         const std::optional<std::string>& app_id) {
  if (inside(m.install_folder, image))
    return LaunchRelation::InInstallFolder;
  if (m.app_user_model_id && app_id && ascii_iequal(*m.app_user_model_id, *app_id))
    return LaunchRelation::SameAppId;
  if (!m.program_path || !image) {
    const std::string_view name = image ? file_name_of(*image) : exe_name;
    if (!m.program_file_name.empty() && ascii_iequal(m.program_file_name, name))
      return LaunchRelation::SameProgram;
  } else if (normalise_program_path(*image) == *m.program_path) {
    return LaunchRelation::SameProgram;
  }
  return std::nullopt;
}

bool began_in_install_folder(const ProcessMatcher& m,
                             uint64_t start_time,
                             const std::optional<std::string>& image) {
  return m.start_time != 0 && start_time >= m.start_time && inside(m.install_folder, image);
}

bool exe_names_match(std::string_view expected, std::string_view observed) {
  if (ascii_iequal(expected, observed))
    return true;
  return ascii_iequal(expected, "calc.exe") &&
         (ascii_iequal(observed, "calculator.exe") || ascii_iequal(observed, "CalculatorApp.exe"));
}

}  // namespace kestrovan::apps
