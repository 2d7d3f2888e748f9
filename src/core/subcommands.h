// The table of subcommands: each row names one, gives its help line and whether the help listing
// shows it, and the function that adds its options to the parser. The parse result
// (`StreamerCommand`), the parser's subcommands and their names all come from this table; the
// program runs each command through a function of the command dispatch found by the command's type.
//
// Adding a subcommand: its struct in commands.h, a row here, its option adder (in
// subcommand_options.cpp; none for a subcommand without options) and its run function in the
// dispatch.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/commands.h"

namespace CLI {
class App;
}  // namespace CLI

namespace kestrovan::core {

// Reads the options the parse filled into the command; nothing when the command line names none
// of the subcommand's own sub-subcommands (its help answers then).
template <typename Command>
using CommandReader = std::function<std::optional<Command>()>;

enum class HelpListing { Shown, Hidden };

template <typename Command>
struct SubcommandRow {
  std::string_view name;  // as typed
  std::string_view help;  // its line in the help listing, and the lead of its own help
  HelpListing listing = HelpListing::Shown;
  // Adds the options to the subcommand's parser; null for a subcommand without options.
  CommandReader<Command> (*add_options)(CLI::App& sub) = nullptr;
};

CommandReader<cmd::LockHelper> add_lock_helper_options(CLI::App& sub);
CommandReader<cmd::Enroll> add_enroll_options(CLI::App& sub);
CommandReader<cmd::Pair> add_pair_options(CLI::App& sub);
CommandReader<cmd::Run> add_run_options(CLI::App& sub);
CommandReader<cmd::InstallAutostart> add_install_autostart_options(CLI::App& sub);
CommandReader<cmd::Setup> add_setup_options(CLI::App& sub);
CommandReader<cmd::MachineSetup> add_machine_setup_options(CLI::App& sub);
CommandReader<cmd::Uninstall> add_uninstall_options(CLI::App& sub);
CommandReader<cmd::Pin> add_pin_options(CLI::App& sub);
CommandReader<cmd::AppIcon> add_app_icon_options(CLI::App& sub);
CommandReader<cmd::ProgramFacts> add_program_facts_options(CLI::App& sub);
CommandReader<cmd::ConsoleMode> add_console_mode_options(CLI::App& sub);

// In the order of the help listing.
inline constexpr std::tuple kSubcommands{
    SubcommandRow<cmd::LockService>{"lock-service", "", HelpListing::Hidden},
    SubcommandRow<cmd::LockHelper>{"lock-helper", "", HelpListing::Hidden,
                                   &add_lock_helper_options},
    SubcommandRow<cmd::Enroll>{"enroll", "Register this machine with the server under your account",
                               HelpListing::Shown, &add_enroll_options},
    SubcommandRow<cmd::Pair>{"pair",
                             "Connect this PC to its user's account with a code: the streamer "
                             "shows six digits, and the user enters them on the web dashboard",
                             HelpListing::Shown, &add_pair_options},
    SubcommandRow<cmd::Run>{"run", "Connect to the server and wait for viewers", HelpListing::Shown,
                            &add_run_options},
    SubcommandRow<cmd::InstallAutostart>{
        "install-autostart",
        "Start the streamer at logon from now on, without a window, logging to a file. With "
        "--elevated it runs with your highest privileges (it can then type into apps that run as "
        "administrator); that one takes an administrator to set up, and the program under Program "
        "Files (the per-user install is refused: any program of yours could replace it)",
        HelpListing::Shown, &add_install_autostart_options},
    SubcommandRow<cmd::UninstallAutostart>{"uninstall-autostart",
                                           "Stop starting the streamer at logon"},
    SubcommandRow<cmd::CodecCheck>{
        "codec-check",
        "Measure again whether this PC sends AV1 or VP9, and remember it (`run` does this by "
        "itself the first time, and when the CPU or the graphics hardware changes)"},
    SubcommandRow<cmd::Setup>{
        "setup",
        "Install on this PC: what running the downloaded file does. For the whole PC by default "
        "— Program Files, started at logon with your highest privileges (so that apps run as "
        "administrator can be controlled), the firewall rule, Apps & features — asking Windows "
        "once (UAC). A standard user, or one who declines, gets the install for this user only "
        "(`--per-user`)",
        HelpListing::Shown, &add_setup_options},
    SubcommandRow<cmd::MachineSetup>{"machine-setup",
                                     "The administrator's part of `setup` for the whole PC, which "
                                     "setup runs elevated (UAC); its exit code says what it did",
                                     HelpListing::Hidden, &add_machine_setup_options},
    SubcommandRow<cmd::Uninstall>{"uninstall",
                                  "Remove what `setup` installed, with this PC's pairing",
                                  HelpListing::Shown, &add_uninstall_options},
    SubcommandRow<cmd::Pin>{"pin",
                            "This PC's PIN: a phone must show it knows it before this PC starts "
                            "a session for it. Set, changed and turned off only here at the PC; "
                            "the server can do neither",
                            HelpListing::Shown, &add_pin_options},
    SubcommandRow<cmd::AllowDirectAccess>{
        "allow-direct-access",
        "Add this program's Windows Firewall rule, so that Windows never asks whoever is at the "
        "PC when a session's media arrives (takes an administrator; `install-autostart "
        "--elevated` does it too). Named for direct access, which it was first for; setup still "
        "runs it"},
    SubcommandRow<cmd::DisallowDirectAccess>{"disallow-direct-access",
                                             "Take that firewall rule away again"},
    SubcommandRow<cmd::FixFirewall>{
        "fix-firewall",
        "Turn off Windows Firewall's rules that block this program (and only this program), then "
        "add its own allow rule: what the tray's notice runs when such a rule keeps the server's "
        "answers from reaching it (takes an administrator)"},
    SubcommandRow<cmd::ListApps>{"list-apps",
                                 "Print the windows that can be streamed, and the apps that can "
                                 "be started from `streamer.toml`"},
    SubcommandRow<cmd::ExampleSettings>{"example-settings", "Print an example `streamer.toml`"},
    SubcommandRow<cmd::AppIcon>{"app-icon",
                                "Save the icon a registered app with this command would get, as "
                                "the PNG the server would be sent (for checking what a program "
                                "gives)",
                                HelpListing::Hidden, &add_app_icon_options},
    SubcommandRow<cmd::ProgramFacts>{
        "program-facts",
        "Print, as JSON, what a window vote would say of the program at PATH (its file name, its "
        "path below the program roots, SHA-256, signer and file version), for checking a "
        "platform's readings on a PC",
        HelpListing::Hidden, &add_program_facts_options},
    SubcommandRow<cmd::ConsoleMode>{"console-mode",
                                    "Change another process's console mode (used internally: "
                                    "turning QuickEdit off in a streamed console, then back on). "
                                    "Prints the mode the console had before",
                                    HelpListing::Hidden, &add_console_mode_options},
};

namespace subcommand_table {
template <typename Rows>
struct CommandOf;
template <typename... Commands>
struct CommandOf<std::tuple<SubcommandRow<Commands>...>> {
  using type = std::variant<Commands...>;
};
}  // namespace subcommand_table

// What the command line asks to run: one alternative per row, in the table's order.
using StreamerCommand = subcommand_table::CommandOf<std::remove_cv_t<decltype(kSubcommands)>>::type;

// The row of a command's subcommand.
template <typename Command>
constexpr const SubcommandRow<Command>& subcommand_row() {
  return std::get<SubcommandRow<Command>>(kSubcommands);
}

// The subcommand's name as typed ("install-autostart").
std::string_view subcommand_name(const StreamerCommand& command);

}  // namespace kestrovan::core
