// The file operations of the autostart steps: a whole file read when it exists, a state file
// written private or plain, a file or a folder tree removed when it exists. Every error names the
// operation and the path ("reading {}", "creating {}", "writing {}", "removing {}") over the
// system's text. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kestrovan::install {

// The file's bytes; none when it does not exist.
Result<std::optional<std::string>, Error> read_file_if_exists(const std::filesystem::path& path);
// A private file through the atomic private writer (its access list restricted); another with its
// folder created and written directly.
Result<void, Error> write_state_file(const std::filesystem::path& path,
                                     std::string_view bytes,
                                     bool is_private);
// A missing file is no error.
Result<void, Error> delete_file_if_exists(const std::filesystem::path& path);
// The folder with everything in it (links are removed, not followed); a missing folder is no
// error.
Result<void, Error> remove_dir_if_exists(const std::filesystem::path& folder);
// Whether something is at the path (its facts can be read and say it exists).
bool path_exists(const std::filesystem::path& path);

}  // namespace kestrovan::install
