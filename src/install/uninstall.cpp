#include "install/uninstall.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "core/process_snapshot.h"
#include "core/ui_lang.h"
#include "hub/http_client.h"
#include "install/command_lines.h"
#include "install/elevated_run.h"
#include "install/elevation.h"
#include "install/firewall_rules.h"
#include "install/install_paths.h"
#include "install/install_steps.h"
#include "install/logon_task.h"
#include "install/running_copies.h"
#include "install/setup_flow.h"
#include "install/state_files.h"
#include "lock/lock_service_control.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "state/config_paths.h"
#include "ui/setup_window.h"

namespace kestrovan::install {
namespace {

namespace fs = std::filesystem;

constexpr char kUninstallTarget[] = "kestrovan_streamer::uninstall";
constexpr uint32_t kUninstallIconWarning = 0x30;      // MB_ICONWARNING
constexpr uint32_t kUninstallIconInformation = 0x40;  // MB_ICONINFORMATION

void uninstall_print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// RegDeleteTreeW's answer for the Apps & features key under `hive`: none when it is gone.
std::optional<platform::SysError> uninstall_apps_features_key(platform::RegHive hive) {
  auto base = platform::registry().open(hive, "", platform::RegAccess::ReadWrite);
  if (!base)
    return base.error();
  auto removed = (*base)->remove_tree(kAppsFeaturesKey);
  if (removed || removed.error().code == 2)
    return std::nullopt;
  return removed.error();
}

// Starts cmd.exe without a window, its streams on nothing, not waited for.
platform::Outcome<> uninstall_start_cmd(const std::string& arguments,
                                        const std::optional<fs::path>& cwd) {
  platform::SpawnRequest request;
  request.application = core::system32_path("cmd.exe");
  request.command_line = "cmd.exe " + arguments;
  request.cwd = cwd;
  request.std_handles = platform::StdHandles::Null;
  request.no_window = true;
  auto child = platform::processes().spawn(request);
  if (!child)
    return Err{child.error()};
  return Ok{};
}

bool uninstall_text_has_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

// The leftovers shown and printed at the end, after the log is removed.
void finish_uninstall(bool quiet, const std::vector<ui::Leftover>& leftovers) {
  KLOG_INFO(kUninstallTarget, "uninstalled", {"left", leftovers_text(leftovers)});
  (void)delete_file_if_exists(platform::machine().temp_dir() / "Kestrovan-uninstall.log");
  uninstall_print(ui::removed_summary_text(leftovers, core::UiLang::English));
  if (quiet)
    return;
  const core::UiLang lang = core::ui_lang();
  if (!ui::setup_window_show(ui::removed_page(leftovers, lang))) {
    (void)setup_message_box(ui::removed_summary_text(leftovers, lang),
                            leftovers.empty() ? kUninstallIconInformation : kUninstallIconWarning);
  }
}

fs::path uninstall_program_path() {
  auto own = running_program_path();
  if (!own)
    throw Error(own.error());
  return *own;
}

void uninstall_per_user(bool quiet, const std::function<void()>& unregister) {
  unregister();
  const fs::path here = uninstall_program_path();
  auto dir = user_install_dir();
  if (!dir)
    throw Error(dir.error());
  const fs::path folder = *dir;
  const fs::path agent = folder / kAgentFileName;
  KLOG_INFO(kUninstallTarget, "uninstalling", {"quiet", quiet}, {"here", here.string()});

  std::vector<StopEntry> stuck;
  stuck.push_back({std::string(kAgentFileName), stop_installed_streamer(agent, {}, std::nullopt)});
  const fs::path launcher = folder / kLauncherFileName;
  auto subsystem = read_pe_subsystem(launcher);
  if (!(subsystem && *subsystem && **subsystem == 2)) {
    stuck.push_back(
        {std::string(kLauncherFileName), stop_installed_streamer(launcher, {}, std::nullopt)});
  }
  std::erase_if(stuck, [](const StopEntry& entry) { return entry.pids.empty(); });
  stop_elevated_streamer(stuck, quiet);
  KLOG_INFO(kUninstallTarget, "the installed streamer is stopped; removing the logon entry");

  std::vector<ui::Leftover> leftovers;
  if (auto autostart = uninstall_autostart(); autostart) {
    uninstall_print(*autostart);
  } else {
    uninstall_print("Starting at logon: " + autostart.error().joined());
    if (!quiet) {
      if (auto deleted = delete_elevated_logon_task(); !deleted)
        KLOG_WARN(kUninstallTarget, deleted.error().joined());
    }
    if (logon_task_left()) {
      const std::string name = logon_task_name();
      uninstall_print(
          fmt::format("The logon task \"{}\" stays: removing it needs an administrator. As "
                      "one, run: schtasks /delete /tn \"{}\" /f",
                      name, name));
      leftovers.push_back(ui::Leftover::LogonTask);
    }
  }

  if (const fs::path state_dir = state::protected_state_dir();
      !state_dir.empty() && path_exists(state_dir)) {
    if (quiet || !remove_dir_elevated(state_dir)) {
      leftovers.push_back(ui::Leftover::ElevatedState);
      uninstall_print(fmt::format(
          "{} stays: removing it needs an administrator. As one, run: rmdir /s /q \"{}\"",
          state_dir.string(), state_dir.string()));
    }
  }

  bool rule_stays = delete_firewall_rule_elevated(agent, quiet);
  if (firewall_rule_present(launcher.string()))
    rule_stays = delete_firewall_rule_elevated(launcher, quiet) || rule_stays;
  if (rule_stays)
    leftovers.push_back(ui::Leftover::FirewallRule);

  if (auto link = start_menu_shortcut_path(); link)
    (void)delete_file_if_exists(*link);
  if (auto failed = uninstall_apps_features_key(platform::RegHive::CurrentUser))
    uninstall_print("Could not remove the Apps & features entry: " + failed->text);
  remove_old_data_folders();

  const std::string folder_text = folder.string();
  if (path_within(here.string(), folder_text)) {
    if (auto arguments = user_folder_removal_arguments(folder_text)) {
      if (auto started = uninstall_start_cmd(*arguments, std::nullopt); !started) {
        throw Error(started.error().text)
            .with_context("scheduling the removal of the program folder");
      }
    } else {
      uninstall_print(fmt::format("Remove {} by hand once this has ended.", folder_text));
    }
  } else {
    (void)remove_dir_if_exists(folder);
  }
  finish_uninstall(quiet, leftovers);
}

void uninstall_whole_pc(bool quiet, const std::function<void()>& unregister) {
  const fs::path here = uninstall_program_path();
  const ElevationState token = elevation_state();
  KLOG_INFO(kUninstallTarget, "uninstalling the install for the whole PC", {"quiet", quiet},
            {"token", elevation_state_name(token)}, {"here", here.string()});
  MachineLeft left = kAllLeft;
  if (token == ElevationState::Full) {
    left = uninstall_machine_part({});
  } else if (quiet) {
    uninstall_print(
        "Kestrovan is installed for the whole PC: removing it needs an administrator. Run this as "
        "one, or uninstall without --quiet (it asks).");
  } else {
    try {
      const std::string sid = current_user_sid_text(platform::processes().self());
      auto code = run_elevated_and_wait(
          here, machine_step_parameters(sid, platform::processes().self()), kUninstallLimitMs);
      if (!code)
        throw code.error();
      left = machine_left_from_exit_code(*code);
    } catch (const Error& e) {
      KLOG_INFO(kUninstallTarget, "not removed for the whole PC: " + e.joined());
      left = kAllLeft;
    }
  }
  KLOG_INFO(kUninstallTarget, "the administrator's part of the removal ended",
            {"left", machine_left_text(left)});
  if (!left.task && !left.state) {
    unregister();
    if (auto link = start_menu_shortcut_path(); link)
      (void)delete_file_if_exists(*link);
    remove_old_data_folders();
  }
  finish_uninstall(quiet, machine_leftovers(left));
}

// One set of data folders: the three folders, then their parent when it is empty.
void remove_data_folder_set(std::string_view organisation, std::string_view application) {
  const auto& facts = state::path_facts();
  const auto roaming = facts.roaming_app_data();
  const auto local = facts.local_app_data();
  if (!roaming || !local)
    return;
  const auto base = [&](const fs::path& root) {
    fs::path out = root;
    if (!organisation.empty())
      out /= std::string(organisation);
    return out / std::string(application);
  };
  for (const fs::path& folder :
       {base(*roaming) / "config", base(*roaming) / "data", base(*local) / "data"}) {
    (void)remove_dir_if_exists(folder);
    std::error_code ignored;
    fs::remove(folder.parent_path(), ignored);  // only when empty
  }
}

}  // namespace

std::string machine_left_text(const MachineLeft& left) {
  return fmt::format("MachineLeft {{ task: {}, firewall: {}, state: {}, program: {} }}", left.task,
                     left.firewall, left.state, left.program);
}

uint32_t machine_left_exit_code(const MachineLeft& left) {
  return kMachineStepBase | (left.task ? 1u : 0u) | (left.firewall ? 2u : 0u) |
         (left.state ? 4u : 0u) | (left.program ? 8u : 0u);
}

MachineLeft machine_left_from_exit_code(uint32_t code) {
  if ((code & ~0xFu) != kMachineStepBase)
    return kAllLeft;
  return {(code & 1u) != 0, (code & 2u) != 0, (code & 4u) != 0, (code & 8u) != 0};
}

std::vector<ui::Leftover> machine_leftovers(const MachineLeft& left) {
  std::vector<ui::Leftover> out;
  if (left.program)
    out.push_back(ui::Leftover::Program);
  if (left.task)
    out.push_back(ui::Leftover::LogonTask);
  if (left.firewall)
    out.push_back(ui::Leftover::FirewallRule);
  if (left.state)
    out.push_back(ui::Leftover::ElevatedState);
  return out;
}

std::string leftovers_text(const std::vector<ui::Leftover>& leftovers) {
  std::string out = "[";
  for (size_t i = 0; i < leftovers.size(); ++i) {
    if (i > 0)
      out += ", ";
    switch (leftovers[i]) {
      case ui::Leftover::LogonTask:
        out += "LogonTask";
        break;
      case ui::Leftover::FirewallRule:
        out += "FirewallRule";
        break;
      case ui::Leftover::ElevatedState:
        out += "ElevatedState";
        break;
      case ui::Leftover::Program:
        out += "Program";
        break;
    }
  }
  return out + "]";
}

std::optional<std::string> user_folder_removal_arguments(std::string_view folder) {
  if (uninstall_text_has_any(folder, "\"%"))
    return std::nullopt;
  return fmt::format("/d /c \"ping -n 3 127.0.0.1 >nul & rmdir /s /q \"{}\"\"", folder);
}

std::optional<std::string> machine_folder_removal_arguments(std::string_view folder) {
  if (uninstall_text_has_any(folder, "\"%&^"))
    return std::nullopt;
  return fmt::format(
      "/d /c \"for /l %n in (1,1,600) do (rmdir /s /q \"{}\" 2>nul & ping -n 2 127.0.0.1 >nul & "
      "if not exist \"{}\" exit)\"",
      folder, folder);
}

std::string machine_step_parameters(std::string_view sid, uint32_t pid) {
  return fmt::format("uninstall --quiet --machine-step --for-user {} --keep-pid {}",
                     quote_command_line_arg(sid), pid);
}

MachineLeft uninstall_machine_part(std::span<const uint32_t> kept) {
  auto dir = program_files_install_dir();
  if (!dir)
    return kAllLeft;
  const fs::path folder = *dir;
  if (auto stopped = lock::stop_lock_service(true); !stopped) {
    KLOG_ERROR(kUninstallTarget,
               "lock service remains; keeping its program: " + stopped.error().joined());
    return kAllLeft;
  }
  MachineLeft left;
  const fs::path agent = folder / kAgentFileName;
  const auto stuck = stop_installed_streamer(agent, kept, std::nullopt);
  KLOG_INFO(kUninstallTarget, "the streamer for the whole PC is stopped",
            {"stuck", fmt::format("{}", fmt::join(stuck, ", "))});
  if (auto removed = delete_user_logon_tasks(); removed)
    KLOG_INFO(kUninstallTarget, "the logon task", {"removed", *removed});
  else
    KLOG_WARN(kUninstallTarget, "the logon task: " + removed.error().joined());
  left.task = logon_task_left();

  if (const fs::path state_dir = state::protected_state_dir(); !state_dir.empty()) {
    if (auto removed = remove_dir_if_exists(state_dir); !removed) {
      KLOG_WARN(kUninstallTarget, removed.error().joined());
    } else {
      std::error_code ignored;
      fs::remove(state_dir.parent_path(), ignored);  // only when empty
    }
    left.state = path_exists(state_dir);
    KLOG_INFO(kUninstallTarget, "the administrators' folder", {"stays", left.state});
  }

  (void)delete_firewall_rules(agent.string());
  left.firewall = firewall_rule_present(agent.string());
  KLOG_INFO(kUninstallTarget, "the firewall rule", {"stays", left.firewall});

  if (auto failed = uninstall_apps_features_key(platform::RegHive::LocalMachine)) {
    KLOG_WARN(kUninstallTarget, "could not remove the Apps & features entry: " + failed->text);
    left.program = true;
  }

  const std::string folder_text = folder.string();
  std::optional<Error> scheduled;
  if (auto arguments = machine_folder_removal_arguments(folder_text)) {
    const fs::path cmd = core::system32_path("cmd.exe");
    fs::path cwd = cmd.parent_path();
    if (cwd.empty())
      cwd = "C:\\";
    if (auto started = uninstall_start_cmd(*arguments, cwd); !started) {
      scheduled =
          Error(started.error().text).with_context("scheduling the removal of " + folder_text);
    }
  } else {
    scheduled = Error::format("{} is to be removed by hand: cmd would not take its name as it is",
                              folder_text);
  }
  if (scheduled) {
    KLOG_WARN(kUninstallTarget, scheduled->joined());
    left.program = true;
  }
  KLOG_INFO(kUninstallTarget, "removed for the whole PC", {"left", machine_left_text(left)});
  return left;
}

uint32_t uninstall_machine_part_outcome(std::span<const uint32_t> kept, std::string_view for_user) {
  if (!for_user.empty()) {
    std::string other;
    bool same = false;
    try {
      other = current_user_sid_text(platform::processes().self());
      same = ascii_iequal(other, for_user);
    } catch (const Error& e) {
      other = e.joined();
    }
    if (!same) {
      KLOG_WARN(kUninstallTarget, "elevated as another account: nothing removed", {"other", other},
                {"for_user", std::string(for_user)});
      return machine_left_exit_code(kAllLeft);
    }
  }
  return machine_left_exit_code(uninstall_machine_part(kept));
}

void unregister_from_server(const std::string& server,
                            const std::string& token,
                            const std::string& name) {
  std::string base = server;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  hub::HttpRequest request;
  request.method = "DELETE";
  request.url = base + "/api/streamers/self";
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.time_limit = std::chrono::seconds(10);
  auto answer = hub::http_send(request);
  if (!answer) {
    const std::string error = answer.error().error.joined();
    KLOG_WARN(kUninstallTarget, "could not reach the server to leave its list: " + error);
    uninstall_print(fmt::format("Could not reach {} ({}); the PC's user can delete it on the web.",
                                server, error));
    return;
  }
  const unsigned status = answer->status;
  KLOG_INFO(kUninstallTarget, "asked the server to take this PC off its list", {"status", status});
  if (status >= 200 && status <= 299) {
    uninstall_print(fmt::format("Took {} off its user's list on {}.", name, server));
  } else {
    uninstall_print(
        fmt::format("{} did not take this PC off the list ({}); its user can delete it on "
                    "the web.",
                    server, hub::http_status_text(status)));
  }
}

bool delete_firewall_rule_elevated(const fs::path& program, bool quiet) {
  (void)delete_firewall_rules(program.string());
  if (!firewall_rule_present(program.string()))
    return false;
  const std::string parameters = delete_rule_command_text(program.string());
  if (quiet) {
    uninstall_print(
        fmt::format("The firewall rule \"{}\" for {} stays: removing it needs an "
                    "administrator. Uninstall without --quiet (it asks), or run as an "
                    "administrator: netsh {}",
                    kFirewallRuleName, program.string(), parameters));
    KLOG_WARN(kUninstallTarget, "quiet uninstall as an ordinary user: the firewall rule stays");
    return true;
  }
  if (auto ran = run_elevated_and_wait_60s(core::system32_path("netsh.exe"), parameters); !ran)
    uninstall_print("The firewall rule stays: " + ran.error().joined());
  return firewall_rule_present(program.string());
}

void remove_old_data_folders() {
  remove_data_folder_set("morvex", "Corvalith");
  remove_data_folder_set("", "Kestrovan");
}

void uninstall_run(bool quiet, const std::function<void()>& unregister) {
  bool called = false;
  const std::function<void()> once = [&] {
    if (called)
      return;
    called = true;
    if (unregister)
      unregister();
  };
  if (machine_install_present() && !is_user_installed_agent())
    uninstall_whole_pc(quiet, once);
  else
    uninstall_per_user(quiet, once);
}

}  // namespace kestrovan::install
