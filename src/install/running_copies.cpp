#include "install/running_copies.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/log.h"
#include "install/elevated_run.h"
#include "install/install_paths.h"
#include "install/logon_task.h"
#include "install/state_files.h"
#include "platform/machine.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/sessions.h"

namespace kestrovan::install {
namespace {

constexpr char kCopiesTarget[] = "kestrovan_streamer::setup";
constexpr uint32_t kTaskkillLimitMs = 60'000;

// The program's texts that a process's image name may equal: the path as given and, for a file
// that exists, its final path in the form image names take.
struct ProgramNames {
  std::filesystem::path given;
  std::optional<std::string> final;
};

ProgramNames program_names(const std::filesystem::path& program) {
  return {program, platform::machine().final_path(program.string())};
}

bool image_is(const std::string& image, const ProgramNames& names) {
  return paths_equal_ignoring_case(image, names.given) ||
         (names.final && paths_equal_ignoring_case(image, *names.final));
}

bool runs(uint32_t pid, const ProgramNames& names) {
  const auto image = platform::processes().image_path(pid);
  return image && image_is(*image, names);
}

std::optional<std::string> sid_of(uint32_t pid) {
  try {
    return current_user_sid_text(pid);
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool is_kept(uint32_t pid, std::span<const uint32_t> kept) {
  return std::find(kept.begin(), kept.end(), pid) != kept.end();
}

}  // namespace

bool process_runs_program(uint32_t pid, const std::filesystem::path& program) {
  return runs(pid, program_names(program));
}

std::optional<platform::WindowId> find_tray_window(uint32_t pid) {
  auto& desktop = platform::desktop();
  for (const platform::WindowId w : desktop.top_level_windows().windows) {
    const auto facts = desktop.facts(w);
    if (facts && facts->cls == kTrayWindowClass && facts->pid == pid)
      return w;
  }
  return std::nullopt;
}

std::vector<uint32_t> stop_installed_streamer(const std::filesystem::path& program,
                                              std::span<const uint32_t> kept,
                                              const std::optional<std::string>& owner_sid) {
  auto& processes = platform::processes();
  const uint32_t self = processes.self();
  const ProgramNames names = program_names(program);
  std::vector<uint32_t> not_ended;
  for (const auto& [pid, parent] : processes.process_parent_pairs()) {
    (void)parent;
    if (pid == self || is_kept(pid, kept))
      continue;
    if (!runs(pid, names))
      continue;
    if (owner_sid) {
      const auto sid = sid_of(pid);
      if (!sid || *sid != *owner_sid)
        continue;
    }
    auto process = processes.open_to_end(pid);
    if (!process) {
      KLOG_WARN(kCopiesTarget, "the installed streamer runs as administrator: not ended here",
                {"pid", std::to_string(pid)});
      not_ended.push_back(pid);
      continue;
    }
    // The id may have been taken by another program since the snapshot.
    if (!runs(pid, names))
      continue;
    platform::Child& child = **process;
    const auto tray = find_tray_window(pid);
    KLOG_INFO(kCopiesTarget, "stopping the installed streamer", {"pid", std::to_string(pid)},
              {"tray", tray ? "true" : "false"});
    if (tray) {
      (void)platform::desktop().post(*tray, platform::win::kWmCommand, kTrayQuitCommand, 0);
      if (wait_pumping_messages(child, kStopWaitMs)) {
        KLOG_INFO(kCopiesTarget, "the installed streamer quit when asked",
                  {"pid", std::to_string(pid)});
        continue;
      }
      // Its icon would stay in the notification area until the pointer passes over it; the
      // notification area of this build keeps no icons of other processes, so there is none to
      // take away here.
    }
    if (!child.terminate(0))
      continue;
    (void)wait_pumping_messages(child, kStopWaitMs);
    KLOG_INFO(kCopiesTarget, "stopped the installed streamer", {"pid", std::to_string(pid)});
  }
  return not_ended;
}

std::vector<uint32_t> stop_own_copies(const std::filesystem::path& program) {
  std::string sid;
  try {
    sid = current_user_sid_text(platform::processes().self());
  } catch (const Error& e) {
    KLOG_WARN(kCopiesTarget,
              "not stopping anything: whose this process is is unknown: " + e.joined());
    return {};
  }
  return stop_installed_streamer(program, {}, sid);
}

bool another_copy_in_session(const std::filesystem::path& program, std::span<const uint32_t> kept) {
  auto& processes = platform::processes();
  auto& sessions = platform::sessions();
  const uint32_t self = processes.self();
  const auto session = sessions.session_of(self);
  if (!session || *session == 0 || *session == platform::win::kInvalidSessionId)
    return false;
  const auto own_sid = sid_of(self);
  if (!own_sid)
    return false;
  const ProgramNames names = program_names(program);
  for (const auto& [pid, parent] : processes.process_parent_pairs()) {
    (void)parent;
    if (pid == self || is_kept(pid, kept))
      continue;
    const auto other_session = sessions.session_of(pid);
    if (!other_session || *other_session != *session || !runs(pid, names))
      continue;
    const auto sid = sid_of(pid);
    if (sid && ascii_iequal(*sid, *own_sid) && find_tray_window(pid))
      return true;
  }
  return false;
}

std::string taskkill_arguments(std::string_view image, std::span<const uint32_t> pids) {
  std::string out = fmt::format("/f /fi \"IMAGENAME eq {}\"", image);
  for (const uint32_t pid : pids)
    out += fmt::format(" /pid {}", pid);
  return out;
}

void stop_elevated_streamer(const std::vector<StopEntry>& entries, bool no_ask) {
  std::vector<const StopEntry*> kept;
  std::vector<uint32_t> all_pids;
  for (const auto& entry : entries) {
    if (entry.pids.empty())
      continue;
    kept.push_back(&entry);
    all_pids.insert(all_pids.end(), entry.pids.begin(), entry.pids.end());
  }
  if (kept.empty())
    return;
  if (no_ask) {
    const std::string line = fmt::format(
        "Kestrovan runs as administrator (PID {}) and was not stopped: that takes an "
        "administrator.\n",
        all_pids);
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
    return;
  }
  const auto system = platform::machine().known_folder(platform::KnownFolder::System);
  const std::filesystem::path taskkill =
      system ? *system / "taskkill.exe" : std::filesystem::path("taskkill.exe");
  for (const StopEntry* entry : kept) {
    const std::string pids = fmt::format("{}", entry->pids);
    auto code = run_elevated_and_wait(taskkill, taskkill_arguments(entry->image, entry->pids),
                                      kTaskkillLimitMs);
    if (code) {
      KLOG_INFO(kCopiesTarget, "the elevated stop ended", {"code", std::to_string(*code)},
                {"pids", pids}, {"image", entry->image});
    } else {
      KLOG_WARN(kCopiesTarget,
                "the streamer running as administrator stays: " + code.error().joined(),
                {"pids", pids}, {"image", entry->image});
    }
  }
}

void remove_old_installs(const std::filesystem::path& running_program) {
  auto& machine = platform::machine();
  const auto local = machine.env("LOCALAPPDATA");
  if (!local || local->empty())
    return;
  const std::filesystem::path old_folder = std::filesystem::path(*local) / "Programs" / kOldAppName;

  bool key_deleted = false;
  if (auto hive = platform::registry().open(platform::RegHive::CurrentUser, "",
                                            platform::RegAccess::ReadWrite)) {
    key_deleted = (*hive)->remove_tree(kOldUninstallKey).ok();
  }
  if (const auto roaming = machine.env("APPDATA"); roaming && !roaming->empty()) {
    (void)delete_file_if_exists(std::filesystem::path(*roaming) / "Microsoft" / "Windows" /
                                "Start Menu" / "Programs" / (std::string(kOldAppName) + ".lnk"));
  }

  if (!path_exists(old_folder)) {
    if (key_deleted) {
      KLOG_INFO(kCopiesTarget, "removed the Apps & features entry of an old install",
                {"name", kOldAppName});
    }
    return;
  }
  (void)stop_installed_streamer(old_folder / (std::string(kOldAppName) + ".exe"), {}, std::nullopt);
  if (path_within(running_program.string(), old_folder.string()))
    return;
  if (auto removed = remove_dir_if_exists(old_folder); !removed) {
    KLOG_WARN(kCopiesTarget, "could not remove the old install: " + removed.error().joined(),
              {"dir", old_folder.string()});
  } else {
    KLOG_INFO(kCopiesTarget, "removed the install under its old name",
              {"dir", old_folder.string()});
  }
}

}  // namespace kestrovan::install
