#include "install/elevation.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "core/process_snapshot.h"
#include "install/elevated_run.h"
#include "platform/machine.h"
#include "platform/services.h"
#include "platform/tokens.h"

namespace kestrovan::install {
namespace {

constexpr char kTarget[] = "kestrovan_streamer::platform::windows::elevation";
constexpr char kLocalSystemSid[] = "S-1-5-18";

bool is_sid_text(std::string_view text) {
  if (!text.starts_with("S-1-") || text.size() == 4 || text.back() == '-')
    return false;
  char before = '-';
  for (char c : text.substr(4)) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c == '-' && before != '-'))
      return false;
    before = c;
  }
  return true;
}

// Whether `sddl` is `form` with a SID text in place of its "{}".
bool matches_form(std::string_view sddl, std::string_view form) {
  const size_t hole = form.find("{}");
  if (hole == std::string_view::npos)
    return sddl == form;
  const auto before = form.substr(0, hole);
  const auto after = form.substr(hole + 2);
  if (sddl.size() < before.size() + after.size() || !sddl.starts_with(before) ||
      !sddl.ends_with(after)) {
    return false;
  }
  return is_sid_text(sddl.substr(before.size(), sddl.size() - before.size() - after.size()));
}

}  // namespace

ElevationState elevation_state() {
  const auto facts = platform::tokens().self_facts();
  if (!facts)
    return ElevationState::Standard;
  if (facts->user_sid == kLocalSystemSid)
    return ElevationState::System;
  switch (facts->elevation) {
    case platform::Elevation::Full:
      return ElevationState::Full;
    case platform::Elevation::Limited:
      return ElevationState::Limited;
    case platform::Elevation::Default:
      break;
  }
  return facts->admin_member ? ElevationState::Full : ElevationState::Standard;
}

Result<std::filesystem::path, Error> program_data_dir() {
  auto folder = platform::machine().known_folder(platform::KnownFolder::ProgramData);
  if (!folder)
    return Err{Error(folder.error().text).with_context("finding ProgramData")};
  if (!is_valid_utf8(folder->string()))
    return Err{Error("ProgramData's path is not text")};
  return *folder;
}

std::string sddl_for_user(std::string_view sddl_template, std::string_view user_sid) {
  std::string out(sddl_template);
  if (const size_t hole = out.find("{}"); hole != std::string::npos)
    out.replace(hole, 2, user_sid);
  return out;
}

Result<platform::AccessKind, Error> access_kind_of_sddl(std::string_view sddl) {
  if (matches_form(sddl, kKestrovanDataSddl))
    return platform::AccessKind::AdminsUsersRead;
  if (matches_form(sddl, kUserStateFolderSddl) || matches_form(sddl, kAdminsStateFileSddl))
    return platform::AccessKind::AdminsUserReads;
  if (matches_form(sddl, kUserStateFileSddl))
    return platform::AccessKind::UserOnly;
  return Err{Error::format("the access list {} is not one of the program's", sddl)};
}

void create_dir_with_acl(const std::filesystem::path& folder, std::string_view sddl) {
  auto access = access_kind_of_sddl(sddl);
  if (!access)
    throw Error(std::move(access).take_error()).with_context("building the access list");
  auto& files = platform::files();
  const auto creating = fmt::format("creating {} (it takes an administrator)", folder.string());
  if (auto facts = files.facts(folder); facts && facts->exists) {
    if (facts->is_directory)
      return;  // kept as it is; its list is judged on its own
    throw Error("Cannot create a file when that file already exists. (os error 183)")
        .with_context(creating);
  }
  // CreateDirectory makes one folder: a missing parent is an error, not made on the way.
  const auto parent = folder.parent_path();
  if (auto facts = files.facts(parent); !parent.empty() && (!facts || !facts->exists)) {
    throw Error("The system cannot find the path specified. (os error 3)").with_context(creating);
  }
  auto made = files.create_dirs(folder, *access);
  if (!made) {
    throw Error(fmt::format("{} (os error {})", made.error().text, made.error().code))
        .with_context(creating);
  }
  KLOG_INFO(kTarget, fmt::format("made {} for administrators only", folder.string()));
}

bool remove_dir_elevated(const std::filesystem::path& folder) {
  const std::string text = folder.string();
  // cmd.exe reads these even inside quotes: such a folder is never handed to it.
  if (text.find_first_of("\"%&^") == std::string::npos) {
    const std::string parent = folder.has_relative_path() ? folder.parent_path().string() : "";
    const std::string parameters =
        fmt::format("/d /c \"rmdir /s /q \"{}\" & rmdir \"{}\" 2>nul\"", text, parent);
    auto ran = run_elevated_and_wait(core::system32_path("cmd.exe"), parameters, 60'000);
    if (!ran) {
      KLOG_INFO(kTarget, fmt::format("{} stays: {}", text, ran.error().joined()));
    } else {
      KLOG_INFO(kTarget, fmt::format("the elevated removal of {} ended", text), {"code", *ran});
    }
  }
  auto facts = platform::files().facts(folder);
  return !facts || !facts->exists;
}

}  // namespace kestrovan::install
