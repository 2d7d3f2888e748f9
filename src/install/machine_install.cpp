#include "install/machine_install.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/log.h"
#include "install/autostart.h"
#include "install/command_lines.h"
#include "install/elevated_run.h"
#include "install/firewall_rules.h"
#include "install/install_paths.h"
#include "install/install_steps.h"
#include "install/running_copies.h"
#include "install/state_files.h"
#include "lock/lock_checks.h"
#include "lock/lock_service_control.h"
#include "platform/machine.h"
#include "platform/processes.h"
#include "platform/registry.h"
#include "platform/services.h"

namespace kestrovan::install {
namespace {

using namespace std::chrono_literals;

constexpr char kMachineTarget[] = "kestrovan_streamer::setup";
constexpr int kTaskStartTries = 5;

std::string step_text(const std::optional<ui::FailureKind>& kind) {
  return kind ? fmt::format("Err({})", ui::failure_kind_name(*kind)) : std::string("Ok");
}

uint32_t kind_nibble(const std::optional<ui::FailureKind>& kind) {
  if (!kind || *kind == ui::FailureKind::Unknown)
    return 0;
  return static_cast<uint32_t>(*kind) + 1;
}

ui::FailureKind kind_of_nibble(uint32_t nibble) {
  if (nibble >= 1 && nibble <= 5)
    return static_cast<ui::FailureKind>(nibble - 1);
  return ui::FailureKind::Unknown;
}

std::optional<std::filesystem::path> running_path() {
  auto running = running_program_path();
  if (!running)
    return std::nullopt;
  return *running;
}

bool is_gui(const std::filesystem::path& path) {
  auto subsystem = read_pe_subsystem(path);
  return subsystem && *subsystem && **subsystem == kSubsystemWindowsGui;
}

std::optional<std::string> machine_setup_own_sid() {
  try {
    return current_user_sid_text(platform::processes().self());
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string machine_steps_text(const MachineSteps& steps) {
  return fmt::format("MachineSteps {{ autostart: {}, listed: {}, firewall: {}, started: {} }}",
                     step_text(steps.autostart), step_text(steps.listed), steps.firewall,
                     steps.started);
}

std::string admin_part_outcome_text(const AdminPartOutcome& outcome) {
  if (const auto* done = std::get_if<AdminPartDone>(&outcome))
    return fmt::format("Done({})", machine_steps_text(done->steps));
  if (std::holds_alternative<AdminPartOtherUser>(outcome))
    return "OtherUser";
  return "Failed";
}

uint32_t machine_setup_exit_code(const MachineSteps& steps) {
  uint32_t code = kMachineSetupDone;
  if (!steps.autostart)
    code |= 1;
  if (!steps.listed)
    code |= 2;
  if (steps.firewall)
    code |= 4;
  if (steps.started)
    code |= 8;
  code |= kind_nibble(steps.autostart) << 16;
  code |= kind_nibble(steps.listed) << 20;
  return code;
}

AdminPartOutcome admin_part_outcome(uint32_t code) {
  if (code == kMachineSetupOtherUser)
    return AdminPartOtherUser{};
  if ((code & 0xff00fff0u) != kMachineSetupDone)
    return AdminPartFailed{code};
  MachineSteps steps;
  if ((code & 1) == 0)
    steps.autostart = kind_of_nibble((code >> 16) & 0xf);
  if ((code & 2) == 0)
    steps.listed = kind_of_nibble((code >> 20) & 0xf);
  steps.firewall = (code & 4) != 0;
  steps.started = (code & 8) != 0;
  return AdminPartDone{steps};
}

std::string machine_setup_parameters(std::string_view server, std::string_view sid, uint32_t pid) {
  return fmt::format("machine-setup --server {} --for-user {} --keep-pid {}",
                     quote_command_line_arg(server), quote_command_line_arg(sid), pid);
}

Result<AdminPartOutcome, Error> run_machine_setup_elevated(const std::filesystem::path& program,
                                                           std::string_view server,
                                                           std::string_view sid) {
  auto code = run_elevated_and_wait(
      program, machine_setup_parameters(server, sid, platform::processes().self()),
      kMachineSetupLimitMs);
  if (!code)
    return Err{code.error()};
  return admin_part_outcome(*code);
}

uint32_t machine_setup(std::string_view server,
                       std::string_view for_user,
                       std::span<const uint32_t> kept) {
  std::string other;
  bool same = false;
  try {
    other = current_user_sid_text(platform::processes().self());
    same = other.size() == for_user.size() && ascii_iequal(other, for_user);
  } catch (const Error& e) {
    other = e.joined();
  }
  if (!same) {
    KLOG_WARN(kMachineTarget, "elevated as another account: nothing installed", {"other", other},
              {"for_user", std::string(for_user)});
    return kMachineSetupOtherUser;
  }
  auto steps = install_whole_pc(server, kept);
  if (!steps) {
    KLOG_ERROR(kMachineTarget, "could not install for the whole PC: " + steps.error().joined());
    return kMachineSetupFailed;
  }
  KLOG_INFO(kMachineTarget, "installed for the whole PC", {"steps", machine_steps_text(*steps)});
  return machine_setup_exit_code(*steps);
}

Result<MachineSteps, ui::InstallError> install_whole_pc(std::string_view server,
                                                        std::span<const uint32_t> kept) {
  std::optional<std::filesystem::path> previous_agent;
  if (auto pf = program_files_install_dir(); pf)
    previous_agent = *pf / kAgentFileName;
  const bool agent_was_running = previous_agent && another_copy_in_session(*previous_agent, kept);

  std::optional<bool> restore_service;  // whether the service ran, while it needs restoring
  auto fail = [&](ui::InstallError error) -> Result<MachineSteps, ui::InstallError> {
    if (restore_service)
      lock::restore_lock_service(*restore_service);
    if (agent_was_running && !another_copy_in_session(*previous_agent, kept)) {
      const bool started = start_logon_task_now();
      KLOG_WARN(kMachineTarget, "failed machine setup: restarting previous user Agent task",
                {"started", started});
    }
    return Err{std::move(error)};
  };

  auto running = running_program_path();
  if (!running)
    return fail(running.error());
  auto pf = program_files_install_dir();
  if (!pf)
    return fail(ui::InstallError(pf.error()));
  const std::filesystem::path target = *pf / kAgentFileName;
  auto user = user_install_dir();
  if (!user)
    return fail(ui::InstallError(user.error()));

  std::vector<std::filesystem::path> stop_list = {target, *user / kAgentFileName};
  const std::filesystem::path user_launcher = *user / kLauncherFileName;
  const bool user_launcher_is_agent = path_exists(user_launcher) && !is_gui(user_launcher);
  if (user_launcher_is_agent)
    stop_list.push_back(user_launcher);

  const bool service_was_running = lock::query_lock_service_pid().ok();
  if (auto stopped = lock::stop_lock_service(false); !stopped) {
    return fail(ui::InstallError(stopped.error())
                    .with_context("stopping the lock service before installation"));
  }
  restore_service = service_was_running;

  for (const auto& program : stop_list) {
    const auto stuck = stop_installed_streamer(program, kept, std::nullopt);
    if (!stuck.empty()) {
      KLOG_WARN(kMachineTarget, "could not stop it",
                {"stuck", fmt::format("{}", fmt::join(stuck, ","))}, {"program", program.string()});
    }
  }

  if (!paths_equal_ignoring_case(*running, target)) {
    if (auto failed = copy_program_with_backup(*running, target, *pf))
      return fail(ui::machine_step_text(std::move(*failed)));
  }

  if (auto installed = lock::install_lock_service(); !installed)
    return fail(ui::InstallError(installed.error()).with_context("installing the lock service"));
  restore_service.reset();
  KLOG_INFO(kMachineTarget, "the lock-screen service is installed");

  write_icon_file(target);
  install_launcher(*pf);

  MachineSteps steps;
  AutostartOptions options;
  options.program = target;
  options.extra_args = {"--server", std::string(server)};
  if (auto autostart = install_autostart(options, true); autostart) {
    KLOG_INFO(kMachineTarget, *autostart);
  } else {
    steps.autostart = ui::report_machine_install_error(
        "starting at sign-in with the highest privileges", autostart.error());
  }
  if (auto listed = write_apps_features_entry(platform::RegHive::LocalMachine, target, *pf);
      !listed) {
    steps.listed =
        ui::report_machine_install_error("listing in Settings → Apps for the PC", listed.error());
  }
  steps.firewall = add_firewall_rule_elevated(target, true);

  std::vector<std::filesystem::path> replaced = {*user / kAgentFileName};
  if (user_launcher_is_agent)
    replaced.push_back(user_launcher);
  for (const auto& program : replaced) {
    const std::string text = platform::machine().windows_path(program);
    if (firewall_rule_present(text))
      (void)delete_firewall_rules(text);
  }

  steps.started = !steps.autostart && start_logon_task_now();
  KLOG_INFO(kMachineTarget, "installed for the whole PC", {"target", target.string()},
            {"server", std::string(server)}, {"autostart", step_text(steps.autostart)},
            {"listed", step_text(steps.listed)}, {"firewall", steps.firewall},
            {"started", steps.started});
  return steps;
}

ui::InstallReport remove_user_install_beside_machine(
    std::string_view server,
    const MachineSteps& steps,
    const std::optional<state::StreamerConfig>& existing,
    bool through_uac) {
  const std::filesystem::path running = running_path().value_or(std::filesystem::path());
  remove_old_installs(running);

  if (auto user = user_install_dir(); user && path_exists(*user)) {
    if (!path_within(running.string(), user->string())) {
      if (auto removed = remove_dir_if_exists(*user); removed) {
        KLOG_INFO(kMachineTarget, "removed the per-user install", {"dir", user->string()});
      } else {
        KLOG_WARN(kMachineTarget, "the per-user install stays: " + removed.error().joined(),
                  {"dir", user->string()});
      }
    }
  }

  if (auto base = platform::registry().open(platform::RegHive::CurrentUser, "",
                                            platform::RegAccess::ReadWrite);
      base && (*base)->remove_tree(kAppsFeaturesKey)) {
    KLOG_INFO(kMachineTarget, "removed the per-user install's Apps & features entry");
  }

  const std::string_view first[] = {kRunValueName};
  auto removed = remove_run_value(first);
  if (!removed) {
    KLOG_WARN(kMachineTarget, "a Run value stays: " + removed.error().joined());
  } else {
    bool any = *removed;
    auto legacy = remove_run_value(kLegacyRunValueNames);
    if (!legacy)
      KLOG_WARN(kMachineTarget, "a Run value stays: " + legacy.error().joined());
    else
      any = any || *legacy;
    if (any)
      KLOG_INFO(kMachineTarget, "removed a Run value left beside the logon task");
  }

  auto pf = program_files_install_dir();
  if (pf) {
    AutostartOptions options;
    options.program = *pf / kAgentFileName;
    options.extra_args = {"--server", std::string(server)};
    if (auto failed = spawn_shortcut_thread(options, *pf / kAgentFileName, *pf))
      KLOG_WARN(kMachineTarget, "no Start menu entry: " + failed->joined());
  }

  const std::filesystem::path log_path =
      through_uac && pf ? *pf / "setup.log" : streamer_log_path().parent_path() / "setup.log";
  const core::UiLang lang = core::ui_lang();
  ui::InstallReport report;
  report.server = existing ? existing->server : std::string(server);
  if (steps.autostart) {
    report.autostart_failure = machine_step_failure_text(
        "starting at sign-in", log_path, *steps.autostart, ui::autostart_failure_text);
  }
  if (steps.listed) {
    report.listing_failure = machine_step_failure_text("listing in Settings → Apps", log_path,
                                                       *steps.listed, ui::listing_failure_text);
  }
  report.paired = existing.has_value();
  report.firewall_opened = steps.firewall;
  report.started = steps.started;
  (void)lang;
  return report;
}

std::string machine_step_failure_text(std::string_view what,
                                      const std::filesystem::path& log_path,
                                      ui::FailureKind kind,
                                      const FailureTextFunction& text) {
  KLOG_WARN(kMachineTarget,
            fmt::format("{} did not work (its error is in {})", what, log_path.string()),
            {"cause", ui::failure_kind_name(kind)});
  return std::string(text(kind, core::ui_lang()));
}

bool start_logon_task_now() {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kTaskStartTries; ++attempt) {
    auto started = start_logon_task();
    if (started) {
      if (attempt > 1)
        KLOG_INFO(kMachineTarget, "started the logon task on a later try",
                  {"attempt", attempt - 1});
      return true;
    }
    last = started.error();
    if (attempt < kTaskStartTries)
      platform::clock().sleep_for(1s);
  }
  KLOG_WARN(kMachineTarget, "could not start the logon task now: " + last->joined());
  return false;
}

bool repair_logon_task(std::string_view server) {
  auto program = machine_agent_path();
  const auto sid = machine_setup_own_sid();
  if (!program || !sid)
    return false;
  auto outcome = run_machine_setup_elevated(*program, server, *sid);
  if (!outcome) {
    KLOG_INFO(kMachineTarget, "the logon task was not set up again: " + outcome.error().joined());
    return false;
  }
  if (const auto* done = std::get_if<AdminPartDone>(&*outcome)) {
    KLOG_INFO(kMachineTarget, "the logon task was set up again",
              {"steps", machine_steps_text(done->steps)});
    return !done->steps.autostart;
  }
  const uint32_t code = std::holds_alternative<AdminPartOtherUser>(*outcome)
                            ? kMachineSetupOtherUser
                            : std::get<AdminPartFailed>(*outcome).code;
  KLOG_WARN(kMachineTarget,
            "setting the logon task up again did not work (its log: setup.log beside the program)",
            {"other", admin_part_outcome_text(*outcome)}, {"code", code});
  return false;
}

ui::Notice notice_missing_logon_task(TaskStartOutcome outcome) {
  std::string program;
  if (auto agent = machine_agent_path(); agent)
    program = agent->string();
  const bool task_missing = std::holds_alternative<task_start::Missing>(outcome);
  return ui::logon_task_missing_notice(task_missing, program, core::ui_lang());
}

}  // namespace kestrovan::install
