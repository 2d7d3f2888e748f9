#include "core/startup.h"

#include <cstdio>
#include <exception>
#include <variant>

#include "base/log.h"
#include "core/console_helpers.h"
#include "core/exit_rule.h"
#include "core/logging.h"
#include "core/texts.h"
#include "core/ui_lang.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/panic.h"
#include "platform/services.h"
#include "platform/shell.h"

namespace kestrovan::core {
namespace {

constexpr char kTarget[] = "kestrovan_streamer";

Error not_built(std::string_view what) {
  return Error::format("{} is not built into this program yet", what);
}

bool write_stdout(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && written;
}

// The package notice class that refuses `command` inside a Store package, if any.
std::optional<int> package_refusal_class(const StreamerCommand& command) {
  if (std::holds_alternative<cmd::Setup>(command) ||
      std::holds_alternative<cmd::MachineSetup>(command))
    return 0;
  if (std::holds_alternative<cmd::Uninstall>(command))
    return 1;
  if (const auto* install = std::get_if<cmd::InstallAutostart>(&command))
    return install->elevated ? 3 : 2;
  if (std::holds_alternative<cmd::UninstallAutostart>(command))
    return 2;
  if (const auto* run = std::get_if<cmd::Run>(&command))
    return run->protected_state ? std::optional<int>(3) : std::nullopt;
  if (std::holds_alternative<cmd::AllowDirectAccess>(command) ||
      std::holds_alternative<cmd::DisallowDirectAccess>(command) ||
      std::holds_alternative<cmd::FixFirewall>(command))
    return 4;
  return std::nullopt;
}

bool run_with_tray(const StreamerCommand& command) {
  const auto* run = std::get_if<cmd::Run>(&command);
  return run && run->tray;
}

// The mode's log file when `--log-file` is not given.
std::optional<std::filesystem::path> default_log_file(const StreamerCommand& command,
                                                      const StartupHooks& hooks,
                                                      bool from_package) {
  if (std::holds_alternative<cmd::Setup>(command)) {
    if (!hooks.streamer_log_path)
      return std::nullopt;
    return hooks.streamer_log_path().parent_path() / "setup.log";
  }
  const auto in_install_dir = [&](const char* name) -> std::optional<std::filesystem::path> {
    if (!hooks.program_files_install_dir)
      return std::nullopt;
    auto dir = hooks.program_files_install_dir();
    if (!dir)
      return std::nullopt;
    return *dir / name;
  };
  if (std::holds_alternative<cmd::MachineSetup>(command))
    return in_install_dir("setup.log");
  if (const auto* uninstall = std::get_if<cmd::Uninstall>(&command)) {
    if (uninstall->machine_step)
      return in_install_dir("uninstall.log");
    return uninstall_log_path();
  }
  if (run_with_tray(command) && from_package && hooks.streamer_log_path)
    return hooks.streamer_log_path();
  return std::nullopt;
}

void log_panic() {
  if (log::enabled(log::Level::Error, kTarget)) {
    std::string description = "the program ended on an unrecoverable error";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const Error& e) {
        description = e.joined();
      } catch (const std::exception& e) {
        description = e.what();
      } catch (...) {
        description = "an exception of unknown type";
      }
    }
    KLOG_ERROR(kTarget, "panic: " + description + "\n" + platform::capture_backtrace());
  }
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  log_panic();
  if (g_previous_terminate)
    g_previous_terminate();
  std::abort();
}

}  // namespace

Error store_refusal(std::string_view text, bool show_box) {
  if (show_box)
    product_message_box(text);
  return Error(std::string(text));
}

void product_message_box(std::string_view text) {
  platform::BoxStyle style;
  style.buttons = platform::BoxButtons::Ok;
  style.icon = platform::BoxIcon::Information;
  style.topmost = true;
  style.set_foreground = true;
  platform::shell().message_box(0, text, "Kestrovan", style);
}

DpiOutcome make_process_dpi_aware() {
  auto& machine = platform::machine();
  if (machine.set_dpi_awareness(platform::DpiAwareness::PerMonitorV2))
    return DpiOutcome::PerMonitor;
  if (machine.set_dpi_awareness(platform::DpiAwareness::PerMonitor))
    return DpiOutcome::PerMonitor;
  if (machine.set_dpi_awareness(platform::DpiAwareness::System))
    return DpiOutcome::SystemOnly;
  return DpiOutcome::Failed;
}

void log_dpi_outcome(DpiOutcome outcome) {
  if (outcome == DpiOutcome::SystemOnly) {
    KLOG_WARN(kTarget, "only system-DPI awareness is available; mixed-DPI monitors may be off");
  } else if (outcome == DpiOutcome::Failed) {
    KLOG_ERROR(
        kTarget,
        "could not make the process DPI aware; coordinates will be wrong on scaled displays");
  }
}

std::string_view console_event_name(uint32_t event) {
  switch (event) {
    case platform::console_event::kCtrlC:
      return "Ctrl+C";
    case platform::console_event::kCtrlBreak:
      return "Ctrl+Break";
    case platform::console_event::kClose:
      return "close";
    case platform::console_event::kLogoff:
      return "logoff";
    case platform::console_event::kShutdown:
      return "shutdown";
    default:
      return "other";
  }
}

void log_console_event(uint32_t event) {
  KLOG_WARN(kTarget, "the console tells this program to end", {"event", event},
            {"name", console_event_name(event)});
}

void install_console_ctrl_handler() {
  auto registered = platform::console().on_control(&log_console_event);
  if (!registered) {
    KLOG_DEBUG(kTarget, "console control events go unlogged: " + registered.error().text);
  }
}

void install_panic_hook() {
  g_previous_terminate = std::set_terminate(&on_terminate);
}

std::optional<int> run_main(const std::vector<std::string>& args,
                            const StartupHooks& hooks,
                            Runtime& runtime) {
  // 1. The command line; help, version and refusals are the parser's answer.
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_stdout(exit->out);
    std::fwrite(exit->err.data(), 1, exit->err.size(), stderr);
    std::fflush(stderr);
    return exit->exit_code;
  }
  Cli cli = std::get<Cli>(std::move(parsed));

  // 2. The lock modes run on their own, with none of the steps below.
  if (cli.command && std::holds_alternative<cmd::LockService>(*cli.command)) {
    if (!hooks.run_lock_service)
      throw not_built("the lock-screen service");
    hooks.run_lock_service();
    return std::nullopt;
  }
  if (cli.command && std::holds_alternative<cmd::LockHelper>(*cli.command)) {
    if (!hooks.run_lock_helper)
      throw not_built("the lock-screen helper");
    hooks.run_lock_helper(std::get<cmd::LockHelper>(*cli.command));
    return std::nullopt;
  }

  // 3, 4.
  const DpiOutcome dpi = make_process_dpi_aware();
  if (hooks.install_tls_provider)
    hooks.install_tls_provider();

  // 5. No subcommand: setup with its defaults, or inside a package the notice and the help.
  const bool from_package = running_from_package();
  if (!cli.command) {
    if (from_package) {
      std::string text(texts::package_notice(0).in(ui_lang()));
      text += "\n\n";
      if (!write_stdout(text) || !write_stdout(cli_help_text()))
        throw Error("writing the help text to standard output");
      return std::nullopt;
    }
    cli.command = cmd::Setup{};
  }
  const StreamerCommand& command = *cli.command;

  // 6. What a Store package does not do.
  if (from_package) {
    if (auto notice_class = package_refusal_class(command)) {
      throw store_refusal(texts::package_notice(*notice_class).in(ui_lang()),
                          run_with_tray(command));
    }
  }

  // 7. A console made for setup or uninstall alone is released.
  if (std::holds_alternative<cmd::Setup>(command) ||
      std::holds_alternative<cmd::MachineSetup>(command) ||
      std::holds_alternative<cmd::Uninstall>(command)) {
    free_console_if_alone();
  }

  // 8. The log file.
  StartupState state;
  state.runtime = &runtime;
  state.args.assign(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  state.log_file = cli.log_file ? cli.log_file : default_log_file(command, hooks, from_package);
  state.tray_log_file = state.log_file;

  // 9. The run level, only for `run`.
  if (const auto* run = std::get_if<cmd::Run>(&command)) {
    if (!hooks.decide_run_level)
      throw not_built("deciding the run level of `run`");
    const auto level = hooks.decide_run_level(process_elevated(), run->protected_state);
    state.run_level = level;
    state.protected_flag = is_protected_level(level);
    if (state.protected_flag) {
      if (!hooks.make_admins_owner_of_new_files)
        throw not_built("making the Administrators group the owner of new files");
      state.owner_error = hooks.make_admins_owner_of_new_files();
    }
  }

  // 10.
  default_log_filter_init(state.log_file);
  log_dpi_outcome(dpi);

  // 11. An elevated `run` without a protected pairing is refused, and logged nowhere.
  if (state.run_level == StartupRunLevel::Refused) {
    throw store_refusal(texts::refused_run_level().in(ui_lang()), run_with_tray(command));
  }

  // 12, 13.
  install_panic_hook();
  install_console_ctrl_handler();

  // 14, 15.
  try {
    if (!hooks.run_command) {
      throw not_built(
          fmt::format("the `{}` mode (the command dispatch)", subcommand_name(command)));
    }
    return hooks.run_command(cli, state);
  } catch (const Error& e) {
    KLOG_ERROR(kTarget, "ending: " + e.joined());
    throw;
  }
}

int streamer_main(int argc, char** argv, const StartupHooks& hooks) {
  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception&) {
    platform::fatal("Failed building the Runtime");
  }
  std::optional<int> code;
  std::optional<Error> error;
  try {
    code = run_main(args, hooks, *runtime);
  } catch (const Error& e) {
    error = e;
  }
  runtime.reset();
  std::fflush(stdout);
  if (error) {
    const std::string text = exit_text(*error);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return kErrorExitCode;
  }
  return code.value_or(0);
}

}  // namespace kestrovan::core
