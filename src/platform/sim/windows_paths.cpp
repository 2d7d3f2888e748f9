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

std::string with_backslashes_read_as_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The drive's own spelling of a path whose names differ from it in ASCII letter case only, as
// Windows finds "c:\program files\acme\APP.EXE"; the path as it is when it exists or no
// spelling matches.
std::filesystem::path with_names_as_on_drive(const std::filesystem::path& path) {
  if (entry_exists(path))
    return path;
  std::filesystem::path out = path.root_path();
  const std::filesystem::path rest = path.relative_path();
  for (auto part = rest.begin(); part != rest.end(); ++part) {
    std::filesystem::path next = out / *part;
    if (!entry_exists(next)) {
      std::error_code ec;
      for (std::filesystem::directory_iterator it(out, ec), end; !ec && it != end;
           it.increment(ec)) {
        if (ascii_iequal(it->path().filename().string(), part->string())) {
          next = it->path();
          break;
        }
      }
    }
    out = std::move(next);
  }
  return out;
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

std::filesystem::path machine_file_of(const std::filesystem::path& drive_c, std::string_view path) {
  if (auto host = host_path_of(drive_c, path))
    return with_names_as_on_drive(*host);
  const std::filesystem::path given(path);
  std::error_code ec;
  if (!given.is_absolute() || path.find('\\') == std::string_view::npos ||
      std::filesystem::exists(std::filesystem::symlink_status(given, ec)))
    return given;
  return std::filesystem::path(with_backslashes_read_as_slashes(std::string(path)));
}

}  // namespace kestrovan::platform::sim
