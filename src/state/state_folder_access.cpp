#include "state/state_folder_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "platform/services.h"
#include "platform/tokens.h"
#include "state/private_file.h"

namespace kestrovan::state {
namespace fs = std::filesystem;
namespace {

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr char kCreatorOwner[] = "S-1-3-0";
constexpr char kOwnerRights[] = "S-1-3-4";

bool trusted_owner(const std::string& sid) {
  return sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller;
}

bool may_write(const std::string& sid) {
  return trusted_owner(sid) || sid == kCreatorOwner || sid == kOwnerRights;
}

void check_parent_and_tree(const fs::path& folder) {
  fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder)
    throw Error("the state folder has no parent");
  check_admin_only(parent);
  check_admin_only(folder);
  check_admin_only_tree(folder);
}

void create_dir_with(const fs::path& path, platform::AccessKind access) {
  auto facts = platform::files().facts(path);
  if (facts.ok() && facts.value().exists)
    return;  // an existing folder is left as it is
  auto made = platform::files().create_dirs(path, access);
  if (!made.ok()) {
    throw Error(made.error().text)
        .with_context(fmt::format("creating {} (it takes an administrator)", path.string()));
  }
}

}  // namespace

std::optional<std::string> untrusted_acl_reason(const platform::AccessSummary& summary) {
  if (!trusted_owner(summary.owner_sid)) {
    return fmt::format(
        "its owner is {} (an owner may change the access list), not SYSTEM or Administrators",
        summary.owner_sid);
  }
  if (!summary.has_list)
    return std::string("it has no access list at all: everyone may change it");
  for (const platform::AccessEntry& e : summary.entries) {
    switch (e.type) {
      case platform::AccessEntry::Type::Other:
        return fmt::format("it has an access entry of a kind that is not checked ({})",
                           e.other_type);
      case platform::AccessEntry::Type::Allow:
        if ((e.mask & kWriteRights) != 0 && !may_write(e.sid)) {
          return fmt::format(
              "{} may change it (access mask {:#x}); only SYSTEM and Administrators may", e.sid,
              e.mask);
        }
        break;
      case platform::AccessEntry::Type::Deny:
        break;
    }
  }
  return std::nullopt;
}

void set_file_acl_admins_and_user(const fs::path& path) {
  platform::AccessKind access = private_access_for(path);
  auto applied = platform::files().apply_access(path, access);
  if (!applied.ok()) {
    throw Error(applied.error().text)
        .with_context(fmt::format("restricting {} to {}", path.string(), access_label(access)));
  }
}

void rename_over(const fs::path& from, const fs::path& to) {
  auto moved = platform::files().replace(from, to);
  if (!moved.ok()) {
    throw Error(moved.error().text)
        .with_context(fmt::format("replacing {} with {}", to.string(), from.string()));
  }
}

void remove_file_if_exists(const fs::path& path) {
  auto removed = platform::files().remove(path);
  if (!removed.ok() && !is_missing(removed.error())) {
    throw Error(removed.error().text).with_context(fmt::format("removing {}", path.string()));
  }
  if (path.has_parent_path())
    (void)platform::files().remove(path.parent_path());  // only when empty
}

void make_admins_default_owner() {
  auto facts = platform::tokens().self_facts();
  if (!facts.ok())
    throw Error(facts.error().text).with_context("opening the process token");
  if (facts.value().elevation != platform::Elevation::Full && !facts.value().local_system) {
    throw Error(
        "making Administrators the owner of new files (this takes running as administrator)");
  }
}

void check_admin_only(const fs::path& path) {
  auto facts = platform::files().facts(path);
  if (!facts.ok())
    throw Error(facts.error().text).with_context(fmt::format("reading {}", path.string()));
  if (!facts.value().exists)
    throw Error("not found").with_context(fmt::format("reading {}", path.string()));
  if (facts.value().is_link) {
    throw Error::format(
        "{} is a link (a reparse point); nothing in Kestrovan's administrator-only folder may be",
        path.string());
  }
  auto summary = platform::files().access_of(path);
  if (!summary.ok()) {
    throw Error(summary.error().text)
        .with_context(fmt::format("reading the access list of {}", path.string()));
  }
  if (auto reason = untrusted_acl_reason(summary.value())) {
    throw Error::format("{} may be changed by others than administrators: {}", path.string(),
                        *reason);
  }
}

void check_admin_only_tree(const fs::path& folder) {
  auto names = platform::files().list(folder);
  if (!names.ok())
    throw Error(names.error().text).with_context(fmt::format("reading {}", folder.string()));
  std::sort(names.value().begin(), names.value().end());
  for (const std::string& name : names.value()) {
    fs::path entry = folder / name;
    check_admin_only(entry);
    auto facts = platform::files().facts(entry);
    if (!facts.ok())
      throw Error(facts.error().text).with_context(fmt::format("reading {}", entry.string()));
    if (facts.value().is_directory && !facts.value().is_link)
      check_admin_only_tree(entry);
  }
}

void secure_state_folder(const fs::path& folder) {
  make_admins_default_owner();
  fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder)
    throw Error("the state folder has no parent");
  create_dir_with(parent, platform::AccessKind::AdminsUsersRead);
  create_dir_with(folder, platform::AccessKind::AdminsUserReads);
  check_parent_and_tree(folder);
}

void verify_state_folder_access(const fs::path& folder) {
  check_parent_and_tree(folder);
}

}  // namespace kestrovan::state
