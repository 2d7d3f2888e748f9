#include "app/command_dispatch.h"

#include <chrono>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "apps/app_icons.h"
#include "apps/list_apps.h"
#include "apps/program_facts.h"
#include "base/log.h"
#include "core/console_mode.h"
#include "core/program_file.h"
#include "core/ui_lang.h"
#include "hub/enroll.h"
#include "hub/pairing.h"
#include "hub/pairing_console.h"
#include "hub/pairing_helpers.h"
#include "hub/status_board.h"
#include "hub/update_offer.h"
#include "install/autostart.h"
#include "install/firewall_rules.h"
#include "install/machine_install.h"
#include "install/setup_flow.h"
#include "install/uninstall.h"
#include "media/codec_choice.h"
#include "pin/pin_command.h"
#include "state/settings_file.h"
#include "state/state_folder_access.h"
#include "state/streamer_config.h"
#include "ui/banner.h"
#include "ui/setup_pages.h"

namespace kestrovan::app {
namespace {

constexpr char kTarget[] = "kestrovan_streamer";

void print(std::string_view text) {
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written)
    throw Error("writing to standard output");
}

// The text an owner returned, with its line break; its error ends the command.
std::string returned_text(Result<std::string, Error> result) {
  if (!result)
    throw Error(result.error());
  return *result + "\n";
}

template <typename Command>
[[noreturn]] void throw_not_built(const Command&, std::string_view owner) {
  throw Error::format("the `{}` mode ({}) is not built into this program yet",
                      core::subcommand_row<Command>().name, owner);
}

// At a protected run level: the administrators' folder, checked, is where the state lives.
std::optional<std::filesystem::path> protected_folder(core::StartupState& startup) {
  if (!startup.run_level || !core::is_protected_level(*startup.run_level))
    return std::nullopt;
  const auto folder = state::protected_state_dir();
  std::optional<Error> error = std::move(startup.owner_error);
  if (!error) {
    try {
      state::secure_state_folder(folder);
    } catch (const Error& e) {
      error = e;
    }
  }
  if (error) {
    throw std::move(*error).with_context(fmt::format(
        "not starting: running with administrator rights, Kestrovan trusts only {}, and it is "
        "not a folder only administrators can change",
        folder.string()));
  }
  KLOG_INFO(kTarget, fmt::format("running with administrator rights: pairing, settings and the "
                                 "server's copy are read only from {} (administrators only)",
                                 folder.string()));
  hub::set_protected_state_active(true);
  return folder;
}

void enroll(const core::cmd::Enroll& command, const state::ConfigPaths& paths) {
  const std::string name = hub::pc_name(command.name);
  const std::string password = hub::read_enroll_password(command.user);
  auto config = hub::enroll_over_http(command.server, command.user, password, name);
  state::save_streamer_config(config, paths.pairing_file);
  print(fmt::format("Enrolled {} as {}. Saved to {}\n", config.name, config.streamer_id.to_string(),
                    hub::store_package_data_dirs(paths.pairing_file).string()));
}

void pair(const core::cmd::Pair& command, const state::ConfigPaths& paths) {
  // The setup window follows the code and the outcome through pairing-now.json.
  hub::status_board_init(state::pairing_now_path(paths.pairing_file));
  const std::string name = hub::pc_name(command.name);
  // Asked at the console, the question is the connect page's text in the process's language.
  auto ask_at_console = [server = command.server](const std::string& owner,
                                                  std::chrono::nanoseconds limit) {
    return hub::console_pair_confirm(ui::connect_confirm_text(owner, server, core::ui_lang()),
                                     limit);
  };
  hub::PairingAsker asker = command.yes ? hub::automatic_confirmer("pair --yes")
                                        : hub::PairingAsker(ask_at_console);
  auto config = hub::pairing_over_http(command.server, name, asker);
  state::save_streamer_config(config, paths.pairing_file);
  print(fmt::format("Connected {} as {}. Saved to {}\n", config.name,
                    config.streamer_id.to_string(),
                    hub::store_package_data_dirs(paths.pairing_file).string()));
}

// The machine's facts, then a new measurement kept beside the pairing file.
void codec_check(const state::ConfigPaths& paths) {
  const media::Fingerprint facts = media::machine_fingerprint();
  std::string text = fmt::format("CPU: {} ({} logical cores)\n", facts.cpu, facts.logical_cores);
  for (const auto& a : facts.adapters) {
    text += fmt::format("GPU: {} (vendor {:04x}, device {:04x})\n", a.description, a.vendor_id,
                        a.device_id);
  }
  text += fmt::format("AV1 hardware encoder: {}\nEncoder: {}\n",
                      facts.av1_hardware_encoder.value_or("none"), facts.encoder);
  print(text);
  const auto path = state::codec_choice_path(paths.pairing_file);
  // A decision that could not be kept ends the command with its warning.
  const media::CodecDecision decision = media::measure_codec_choice(path, facts);
  if (std::holds_alternative<media::Vp9UnmeasuredDecision>(decision)) {
    print(fmt::format("{}\n", media::codec_choice_reason(decision)));  // nothing was kept
    return;
  }
  print(fmt::format("{}\nKept in {}\n", media::codec_choice_reason(decision),
                    hub::store_package_data_dirs(path).string()));
}

// The run function of each subcommand, found by its command's type: returns nullopt on success,
// or the exit code with which the mode ends the process itself.
struct CommandContext {
  const core::Cli& cli;
  core::StartupState& startup;
  const state::ConfigPaths& paths;
};
using RunResult = std::optional<int>;

RunResult run_subcommand(const core::cmd::Enroll& command, const CommandContext& context) {
  enroll(command, context.paths);
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::Pair& command, const CommandContext& context) {
  pair(command, context.paths);
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::ExampleSettings&, const CommandContext&) {
  print(state::example_settings_text());
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::ProgramFacts& command, const CommandContext&) {
  print(apps::program_facts_json(apps::program_facts(command.path)) + "\n");
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::AppIcon& command, const CommandContext&) {
  print(apps::app_icon_command(command) + "\n");
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::ListApps&, const CommandContext& context) {
  print(apps::list_apps_text(context.paths));
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::Pin& command, const CommandContext& context) {
  pin::run_pin_command(context.paths.pairing_file, command.command);
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::CodecCheck&, const CommandContext& context) {
  codec_check(context.paths);
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::Run& command, const CommandContext& context) {
  if (!mode_owners().run)
    throw_not_built(command, "the run mode");
  // Sessions on the status board show the in-session banner.
  ui::install_in_session_banner();
  return mode_owners().run(context.cli, context.startup, context.paths);
}

RunResult run_subcommand(const core::cmd::AllowDirectAccess&, const CommandContext&) {
  print(returned_text(install::add_firewall_rule()));
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::DisallowDirectAccess&, const CommandContext&) {
  print(returned_text(install::disallow_direct_access()));
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::FixFirewall&, const CommandContext&) {
  print(returned_text(install::fix_firewall()));
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::InstallAutostart& command,
                         const CommandContext& context) {
  print(install::install_autostart_command(command, context.cli.config, context.cli.settings));
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::UninstallAutostart&, const CommandContext&) {
  print(install::uninstall_autostart_command());
  return std::nullopt;
}
RunResult run_subcommand(const core::cmd::ConsoleMode& command, const CommandContext&) {
  print(fmt::format("{}\n", core::console_mode_command(command)));
  return std::nullopt;
}

RunResult run_subcommand(const core::cmd::Setup& command, const CommandContext&) {
  install::run_setup(core::setup_server_url(command.server), command.quiet, command.per_user);
  return std::nullopt;
}
// Ends the process with the administrator's part's own exit code.
RunResult run_subcommand(const core::cmd::MachineSetup& command, const CommandContext&) {
  std::vector<uint32_t> kept;
  if (command.keep_pid)
    kept.push_back(*command.keep_pid);
  const uint32_t code = install::machine_setup(command.server, command.for_user, kept);
  KLOG_INFO(kTarget, "machine-setup ends", {"code", code});
  return static_cast<int>(code);
}

// With --machine-step: the elevated part, ending the process with its own exit code.
RunResult run_subcommand(const core::cmd::Uninstall& command, const CommandContext&) {
  if (command.machine_step) {
    std::vector<uint32_t> kept;
    if (command.keep_pid)
      kept.push_back(*command.keep_pid);
    const uint32_t code = install::uninstall_machine_part_outcome(kept, command.for_user);
    KLOG_INFO(kTarget, "the administrator's part of the removal ends", {"code", code});
    return static_cast<int>(code);
  }
  if (!install::confirm_uninstall(command.quiet)) {
    print("Uninstall was cancelled.\n");
    return std::nullopt;
  }
  // Found before the administrator's part removes the folder a moved pairing lives in.
  const std::optional<state::StreamerConfig> pairing = install::existing_pairing();
  install::uninstall_run(command.quiet, [&pairing] {
    if (pairing)
      install::unregister_from_server(pairing->server, pairing->token, pairing->name);
  });
  return std::nullopt;
}
// Subcommands whose owner is not built into this program.
// The lock modes run from the process entry, before the dispatch.
RunResult run_subcommand(const core::cmd::LockService& command, const CommandContext&) {
  throw_not_built(command, "its owner");
}
RunResult run_subcommand(const core::cmd::LockHelper& command, const CommandContext&) {
  throw_not_built(command, "its owner");
}

}  // namespace

ModeOwners& mode_owners() {
  static ModeOwners owners;
  return owners;
}

std::optional<int> run_command(const core::Cli& cli, core::StartupState& startup) {
  const auto folder = protected_folder(startup);
  const state::ConfigPaths paths = state::resolve_config_paths(folder, cli.config, cli.settings);
  const CommandContext context{cli, startup, paths};
  return std::visit([&](const auto& command) { return run_subcommand(command, context); },
                    *cli.command);
}

}  // namespace kestrovan::app
