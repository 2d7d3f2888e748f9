#include "app/run_mode_tray.h"

#include "base/error.h"
#include "ui/tray.h"

namespace kestrovan::app {

void start_run_mode_tray(const hub::RunModeTrayStart& start,
                         std::function<std::optional<std::string>(bool korean)> fixed_port_line) {
  ui::TrayContext context;
  context.quit = [quit = start.quit] {
    if (quit)
      quit->send();
  };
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

}  // namespace kestrovan::app
