#include "state/private_file.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/services.h"
#include "state/config_paths.h"

namespace kestrovan::state {
namespace fs = std::filesystem;
namespace {

std::atomic<uint64_t> g_next_temp{0};

Error os_error(const platform::SysError& e, std::string context) {
  return Error(e.text).with_context(std::move(context));
}

// Removes what writers that died left behind: the plain temporary name and our unique ones.
void remove_leftovers(platform::Files& files, const fs::path& temp) {
  (void)files.remove(temp);
  fs::path folder = temp.parent_path();
  auto names = files.list(folder.empty() ? fs::path(".") : folder);
  if (!names.ok())
    return;
  std::string prefix = temp.filename().string() + ".";
  for (const std::string& name : names.value()) {
    if (name.starts_with(prefix))
      (void)files.remove(folder / name);
  }
}

}  // namespace

platform::AccessKind private_access_for(const fs::path& target) {
  auto folder = program_data_kestrovan();
  if (folder && is_strictly_inside(target, *folder))
    return platform::AccessKind::AdminsUserReads;
  return platform::AccessKind::UserOnly;
}

std::string_view access_label(platform::AccessKind access) {
  return access == platform::AccessKind::UserOnly ? "this user" : "administrators";
}

fs::path temporary_path(const fs::path& target, TempName rule) {
  fs::path temp = target;
  if (rule == TempName::AppendTmp) {
    temp += ".tmp";
  } else {
    temp.replace_extension("json.tmp");
  }
  return temp;
}

void write_private_file_atomically(const fs::path& target,
                                   std::string_view content,
                                   const PrivateWriteOptions& options) {
  write_private_file_atomically(target, std::as_bytes(std::span(content.data(), content.size())),
                                options);
}

void write_private_file_atomically(const fs::path& target,
                                   std::span<const std::byte> content,
                                   const PrivateWriteOptions& options) {
  platform::Files& files = platform::files();
  const platform::AccessKind access = private_access_for(target);

  fs::path parent = target.parent_path();
  if (options.create_parent && !parent.empty()) {
    auto made = files.create_dirs(parent, access);
    if (!made.ok())
      throw os_error(made.error(), fmt::format("creating {}", parent.string()));
  }

  const fs::path base_temp = temporary_path(target, options.temp_name);
  const fs::path temp =
      fs::path(base_temp).concat(fmt::format(".{}.{}", ::getpid(), g_next_temp.fetch_add(1)));
  auto deadline = platform::clock().steady_now() + kPrivateWriteLockWait;
  auto lock = files.lock(target, /*exclusive=*/true, deadline);
  if (!lock.ok())
    throw os_error(lock.error(), fmt::format("creating {}", temp.string()));
  remove_leftovers(files, base_temp);

  auto created = files.create_new(temp, platform::AccessKind::UserOnly);
  if (!created.ok())
    throw os_error(created.error(), fmt::format("creating {}", temp.string()));
  std::unique_ptr<platform::File> file = std::move(created).value();

  const std::string written_name = (options.failures_name_target ? target : temp).string();
  auto abandon = [&](Error e) -> Error {
    (void)file->close();
    (void)files.remove(temp);
    return std::move(e).with_context(fmt::format("writing {}", written_name));
  };
  if (auto r = file->set_access(access); !r.ok()) {
    throw abandon(Error(r.error().text)
                      .with_context(fmt::format("restricting {} to {}", temp.string(),
                                                access_label(access))));
  }
  if (auto r = file->write(content); !r.ok())
    throw abandon(Error(r.error().text));
  if (options.flush) {
    if (auto r = file->flush(); !r.ok())
      throw abandon(Error(r.error().text));
  }
  if (auto r = file->close(); !r.ok())
    throw abandon(Error(r.error().text));

  if (auto r = files.replace(temp, target); !r.ok()) {
    (void)files.remove(temp);
    throw Error(r.error().text)
        .with_context(fmt::format("replacing {} with {}", target.string(), temp.string()))
        .with_context(fmt::format("writing {}", target.string()));
  }
}

}  // namespace kestrovan::state
