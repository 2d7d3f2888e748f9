#include "install/update_steps.h"

#include "install/install_steps.h"
#include "lock/lock_checks.h"
#include "lock/lock_service_control.h"

namespace kestrovan::install {

hub::UpdateInstallSteps update_install_steps() {
  hub::UpdateInstallSteps steps;
  steps.swap_program_files = [](const std::filesystem::path& target,
                                const std::filesystem::path& old_copy,
                                bool moved) -> std::optional<Error> {
    auto back = swap_program_files(target, old_copy, moved);
    if (back)
      return std::nullopt;
    return back.error();
  };
  steps.lock_service_running = [] { return lock::query_lock_service_pid().ok(); };
  steps.stop_lock_service = []() -> std::optional<Error> {
    auto stopped = lock::stop_lock_service(false);
    if (stopped)
      return std::nullopt;
    return Error(stopped.error());
  };
  steps.install_lock_service = []() -> std::optional<Error> {
    auto installed = lock::install_lock_service();
    if (installed)
      return std::nullopt;
    return Error(installed.error());
  };
  steps.restore_lock_service = [](bool was_running) { lock::restore_lock_service(was_running); };
  steps.refresh_user_install_entries = [](const std::filesystem::path& program,
                                          const std::string& server) {
    AutostartOptions options;
    options.extra_args = {"--server", server};
    options.program = program;
    write_icon_file(program);
    refresh_user_install_entries(options, program, program.parent_path());
    (void)add_firewall_rule_elevated(program, true);
  };
  steps.install_launcher = [](const std::filesystem::path& folder) { install_launcher(folder); };
  steps.copy_program = [](const std::filesystem::path& source, const std::filesystem::path& target,
                          const std::filesystem::path& folder) -> std::optional<Error> {
    if (auto failed = copy_program_with_backup(source, target, folder))
      return Error(*failed);
    return std::nullopt;
  };
  return steps;
}

}  // namespace kestrovan::install
