#include "app/run_mode_tray.h"

#include "base/error.h"
#include "install/autostart.h"
#include "install/elevated_run.h"
#include "install/install_steps.h"
#include "install/machine_install.h"
#include "ui/tray.h"
#include "ui/tray_workers.h"

namespace kestrovan::app {

namespace {

// What the tray's workers need of the install: the program started again with this run's files,
// and a program run as an administrator.
ui::TrayProgramStarts tray_program_starts(const hub::RunModeTrayStart& start) {
  ui::TrayProgramStarts starts;
  starts.start_again = [pairing = start.pairing_file, settings = start.settings_file,
                        log = start.log_file](const std::vector<std::string>& args,
                                              const std::filesystem::path& folder) {
    install::AutostartOptions options{
        .extra_args = args, .pairing_file = pairing, .settings_file = settings, .log_file = log};
    // Only the new process waits for this one's lock: nothing else this process starts does.
    return install::start_installed_program(options, folder, {{"KESTROVAN_REPLACING", "1"}});
  };
  starts.run_elevated = [](const std::filesystem::path& program, std::string_view parameters,
                           uint32_t limit_ms) {
    return install::run_elevated_and_wait(program, parameters, limit_ms);
  };
  return starts;
}

}  // namespace

void start_run_mode_tray(const hub::RunModeTrayStart& start,
                         std::function<std::optional<std::string>(bool korean)> fixed_port_line) {
  ui::set_tray_program_starts(tray_program_starts(start));
  ui::TrayContext context;
  context.quit = [quit = start.quit] {
    if (quit)
      quit->send();
  };
  context.restart_options = start.restart_args;
  if (!start.server.empty())
    context.server_base_url = start.server;
  context.pin = ui::TrayPinContext{start.pin_folder, false, start.pairing_file};
  context.diagnostics =
      ui::TrayDiagnosticsContext{start.pairing_file, start.settings_file, start.log_file};
  context.fixed_port_line = std::move(fixed_port_line);
  auto started = ui::start_tray_thread(std::move(context));
  if (!started)
    throw Error(started.error().text).with_context("starting the tray");
}

hub::PairingAsker tray_pair_confirm() {
  return [](const std::string& owner, std::chrono::nanoseconds limit) {
    return ui::tray_ask_connect(owner, limit);
  };
}

hub::LogonTaskNotice run_mode_logon_task_notice() {
  hub::LogonTaskNotice notice;
  notice.show = [](const hub::LogonTaskCheck& check, std::chrono::seconds limit) {
    const ui::Notice shown = install::notice_missing_logon_task(check);
    return ui::show_standalone_notice(shown.title, shown.text, limit);
  };
  notice.repair = [](std::string_view server) { return install::repair_logon_task(server); };
  return notice;
}

}  // namespace kestrovan::app
