#include "install/state_files.h"

#include <span>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/services.h"
#include "state/private_file.h"

namespace kestrovan::install {
namespace {

Error file_error(std::string_view what,
                 const std::filesystem::path& path,
                 const platform::SysError& e) {
  return Error(e.text).with_context(fmt::format("{} {}", what, path.string()));
}

Result<void, Error> remove_tree(const std::filesystem::path& path) {
  auto& files = platform::files();
  auto facts = files.facts(path);
  if (!facts)
    return Err{file_error("removing", path, facts.error())};
  if (!facts->exists)
    return {};
  if (facts->is_directory && !facts->is_link) {
    auto names = files.list(path);
    if (!names)
      return Err{file_error("removing", path, names.error())};
    for (const auto& name : *names) {
      if (auto removed = remove_tree(path / name); !removed)
        return removed;
    }
  }
  if (auto removed = files.remove(path); !removed && !platform::is_missing(removed.error()))
    return Err{file_error("removing", path, removed.error())};
  return {};
}

}  // namespace

Result<std::optional<std::string>, Error> read_file_if_exists(const std::filesystem::path& path) {
  auto bytes = platform::files().read(path);
  if (bytes)
    return std::optional<std::string>(std::move(*bytes));
  if (platform::is_missing(bytes.error()))
    return std::optional<std::string>();
  return Err{file_error("reading", path, bytes.error())};
}

Result<void, Error> write_state_file(const std::filesystem::path& path,
                                     std::string_view bytes,
                                     bool is_private) {
  if (is_private) {
    try {
      state::write_private_file_atomically(path, bytes);
    } catch (const Error& e) {
      return Err{e};
    }
    return {};
  }
  auto& files = platform::files();
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = files.create_dirs(folder, state::private_access_for(path)); !made)
      return Err{file_error("creating", folder, made.error())};
  }
  if (auto written = files.write_plain(path, std::as_bytes(std::span(bytes.data(), bytes.size())));
      !written) {
    return Err{file_error("writing", path, written.error())};
  }
  return {};
}

Result<void, Error> delete_file_if_exists(const std::filesystem::path& path) {
  auto removed = platform::files().remove(path);
  if (removed || platform::is_missing(removed.error()))
    return {};
  return Err{file_error("removing", path, removed.error())};
}

Result<void, Error> remove_dir_if_exists(const std::filesystem::path& folder) {
  return remove_tree(folder);
}

bool path_exists(const std::filesystem::path& path) {
  auto facts = platform::files().facts(path);
  return facts && facts->exists;
}

}  // namespace kestrovan::install
