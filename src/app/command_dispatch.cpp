#include "app/command_dispatch.h"

#include <chrono>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "apps/app_icons.h"
#include "apps/list_apps.h"
#include "apps/program_facts.h"
#include "base/log.h"
#include "core/ui_lang.h"
#include "hub/enroll.h"
#include "hub/pairing.h"
#include "hub/pairing_console.h"
#include "hub/pairing_helpers.h"
#include "hub/status_board.h"
#include "hub/update_offer.h"
#include "install/autostart.h"
#include "install/firewall.h"
#include "media/codec_choice.h"
#include "pin/pin_command.h"
#include "state/settings_file.h"
#include "state/state_folder_access.h"
#include "state/streamer_config.h"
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

Error not_built(const core::StreamerCommand& command, std::string_view owner) {
  return Error::format("the `{}` mode ({}) is not built into this program yet",
                       core::subcommand_name(command), owner);
}

// What is missing for a subcommand whose owner is not built in.
std::string_view missing_owner(const core::StreamerCommand& command) {
  using namespace core::cmd;
  if (std::holds_alternative<InstallAutostart>(command) ||
      std::holds_alternative<UninstallAutostart>(command))
    return "autostart";
  if (std::holds_alternative<Setup>(command) || std::holds_alternative<MachineSetup>(command) ||
      std::holds_alternative<Uninstall>(command))
    return "setup and uninstall";
  if (std::holds_alternative<ConsoleMode>(command))
    return "console mode";
  if (std::holds_alternative<Run>(command))
    return "the run mode";
  return "its owner";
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
  const media::CodecDecision decision = media::decide_video_codec(path, facts, true);
  print(fmt::format("{}\nKept in {}\n", media::codec_choice_reason(decision),
                    hub::store_package_data_dirs(path).string()));
}

}  // namespace

ModeOwners& mode_owners() {
  static ModeOwners owners;
  return owners;
}

std::optional<int> run_command(const core::Cli& cli, core::StartupState& startup) {
  const core::StreamerCommand& command = *cli.command;
  const auto folder = protected_folder(startup);
  const state::ConfigPaths paths = state::resolve_config_paths(folder, cli.config, cli.settings);

  if (const auto* e = std::get_if<core::cmd::Enroll>(&command)) {
    enroll(*e, paths);
    return std::nullopt;
  }
  if (const auto* p = std::get_if<core::cmd::Pair>(&command)) {
    pair(*p, paths);
    return std::nullopt;
  }
  if (std::holds_alternative<core::cmd::ExampleSettings>(command)) {
    print(state::example_settings_text());
    return std::nullopt;
  }
  if (const auto* facts = std::get_if<core::cmd::ProgramFacts>(&command)) {
    print(apps::program_facts_json(apps::program_facts(facts->path)) + "\n");
    return std::nullopt;
  }
  if (const auto* icon = std::get_if<core::cmd::AppIcon>(&command)) {
    print(apps::app_icon_command(*icon) + "\n");
    return std::nullopt;
  }
  if (std::holds_alternative<core::cmd::ListApps>(command)) {
    print(apps::list_apps_text(paths));
    return std::nullopt;
  }
  if (const auto* p = std::get_if<core::cmd::Pin>(&command)) {
    pin::run_pin_command(paths.pairing_file, p->command);
    return std::nullopt;
  }
  if (std::holds_alternative<core::cmd::AllowDirectAccess>(command)) {
    print(returned_text(install::add_firewall_rule()));
    return std::nullopt;
  }
  if (std::holds_alternative<core::cmd::DisallowDirectAccess>(command)) {
    print(returned_text(install::disallow_direct_access()));
    return std::nullopt;
  }
  if (std::holds_alternative<core::cmd::FixFirewall>(command)) {
    print(returned_text(install::fix_firewall()));
    return std::nullopt;
  }
  if (const auto* install = std::get_if<core::cmd::InstallAutostart>(&command)) {
    print(install::install_autostart_command(*install, cli.config, cli.settings));
    return std::nullopt;
  }
  if (std::holds_alternative<core::cmd::UninstallAutostart>(command)) {
    print(install::uninstall_autostart_command());
    return std::nullopt;
  }
  if (std::holds_alternative<core::cmd::CodecCheck>(command)) {
    codec_check(paths);
    return std::nullopt;
  }
  if (std::holds_alternative<core::cmd::Run>(command) && mode_owners().run) {
    return mode_owners().run(cli, startup, paths);
  }
  throw not_built(command, missing_owner(command));
}

}  // namespace kestrovan::app
