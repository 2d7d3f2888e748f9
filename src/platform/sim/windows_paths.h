// Windows paths of the simulated machine's files: the system drive C: is $ROOT/drive_c, and the
// rest of the host's file system is drive Z: (as Wine lays it out), so a program file anywhere
// has a full Windows path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::platform::sim {

// "C:\Program Files\Acme\App.exe" for $ROOT/drive_c/Program Files/Acme/App.exe,
// "Z:\usr\bin\python3" for /usr/bin/python3. `host` must be absolute; `drive_c` is compared as
// given and as its canonical form.
std::string windows_path_of(const std::filesystem::path& drive_c,
                            const std::filesystem::path& host);
// The host path of a Windows path on C: or Z: ('/' counts as '\', the drive letter in either
// case); none for other drives and relative paths.
std::optional<std::filesystem::path> host_path_of(const std::filesystem::path& drive_c,
                                                  std::string_view windows);
// The host file a program path names: a Windows path on C: or Z: as `host_path_of` gives it; a
// host path as it is, or, when no file has that name and it holds '\', with '\' read as '/'
// (a known folder's host path with a Windows tail, as "%ProgramFiles%\Acme\App.exe" expands).
std::filesystem::path machine_file_of(const std::filesystem::path& drive_c, std::string_view path);

}  // namespace kestrovan::platform::sim
