#include "platform/sim/windows_paths.h"

#include <algorithm>

#include "base/ascii.h"

namespace kestrovan::platform::sim {
namespace {

// `path` below `folder` (component-wise), as the remaining components; none when outside.
std::optional<std::filesystem::path> below(const std::filesystem::path& folder,
                                           const std::filesystem::path& path) {
  auto f = folder.begin(), p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty())
      continue;  // a trailing separator
    if (p == path.end() || *f != *p)
      return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p)
    rest /= *p;
  return rest;
}

std::string with_backslashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

}  // namespace

std::string windows_path_of(const std::filesystem::path& drive_c,
                            const std::filesystem::path& host) {
  const auto normal = host.lexically_normal();
  std::error_code ec;
  const auto canonical_c = std::filesystem::weakly_canonical(drive_c, ec);
  for (const auto& c : {drive_c.lexically_normal(), ec ? drive_c : canonical_c}) {
    if (auto rest = below(c, normal))
      return "C:\\" + with_backslashes(rest->string());
  }
  return "Z:\\" + with_backslashes(normal.relative_path().string());
}

std::optional<std::filesystem::path> host_path_of(const std::filesystem::path& drive_c,
                                                  std::string_view windows) {
  if (windows.size() < 3 || windows[1] != ':' || (windows[2] != '\\' && windows[2] != '/'))
    return std::nullopt;
  std::string text(windows.substr(3));
  std::replace(text.begin(), text.end(), '\\', '/');
  // As on Windows, ".." at the root of a drive stays at the root: nothing leaves the drive.
  // (A normal form holds ".." only at its start.)
  std::filesystem::path rest;
  for (const auto& part : std::filesystem::path(text).lexically_normal()) {
    if (part != "..")
      rest /= part;
  }
  const char drive = ascii_lower(windows[0]);
  if (drive == 'c')
    return drive_c / rest;
  if (drive == 'z')
    return std::filesystem::path("/") / rest;
  return std::nullopt;
}

}  // namespace kestrovan::platform::sim
