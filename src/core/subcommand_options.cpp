// The options of each subcommand, and how their values are read into its command. Each adder binds
// the options to values of its own, kept alive by the reader it returns.
#include <charconv>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/subcommands.h"

namespace kestrovan::core {
namespace {

constexpr char kNameHelp[] = "Name shown in the viewer (default: computer name)";
constexpr char kServerUrlHelp[] = "The server's base URL";

// A u32 as the command line writes it: decimal digits (an optional leading '+'), 0 to 4294967295.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

const CLI::Validator& u32_validator() {
  static const CLI::Validator validator(
      [](std::string& value) -> std::string {
        if (parse_u32(value))
          return {};
        return "'" + value + "' is not a number from 0 to 4294967295";
      },
      "", "u32");
  return validator;
}

const CLI::Validator& codec_validator() {
  static const CLI::Validator validator(
      [](std::string& value) -> std::string {
        if (codec_choice_from_name(value))
          return {};
        std::string names;
        for (CodecChoice choice : kCodecChoices) {
          if (!names.empty())
            names += ", ";
          names += codec_choice_name(choice);
        }
        return "invalid value '" + value + "' (possible values: " + names + ")";
      },
      "", "codec");
  return validator;
}

std::string codec_option_help(std::string_view lead) {
  std::string text(lead);
  text += "\nPossible values:";
  for (CodecChoice choice : kCodecChoices) {
    text += "\n  ";
    text += codec_choice_name(choice);
    text += ": ";
    text += codec_choice_help(choice);
  }
  return text;
}

CLI::Option* add_text_option(CLI::App& s,
                             const char* name,
                             std::string& target,
                             const char* value_name,
                             const char* help = "") {
  return s.add_option(name, target, help)->type_name(value_name);
}
CLI::Option* add_u32_option(CLI::App& s,
                            const char* name,
                            std::string& target,
                            const char* value_name,
                            const char* help = "") {
  return s.add_option(name, target, help)->type_name(value_name)->check(u32_validator());
}

std::optional<std::string> opt_text(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0)
    return std::nullopt;
  return value;
}
std::optional<uint32_t> opt_u32(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0)
    return std::nullopt;
  return parse_u32(value);
}
uint32_t req_u32(const std::string& value) {
  return parse_u32(value).value_or(0);  // the validator has refused everything else
}

}  // namespace

CommandReader<cmd::LockHelper> add_lock_helper_options(CLI::App& sub) {
  struct Values {
    std::string pipe, session, broker_pid;
  };
  auto v = std::make_shared<Values>();
  add_text_option(sub, "--pipe", v->pipe, "PIPE")->required();
  add_u32_option(sub, "--session", v->session, "SESSION")->required();
  add_u32_option(sub, "--broker-pid", v->broker_pid, "BROKER_PID")->required();
  return [v] { return cmd::LockHelper{v->pipe, req_u32(v->session), req_u32(v->broker_pid)}; };
}

CommandReader<cmd::Enroll> add_enroll_options(CLI::App& sub) {
  struct Values {
    std::string server, user, name;
    CLI::Option* name_opt = nullptr;
  };
  auto v = std::make_shared<Values>();
  add_text_option(sub, "--server", v->server, "SERVER", kServerUrlHelp)->required();
  add_text_option(sub, "--user", v->user, "USER")->required();
  v->name_opt = add_text_option(sub, "--name", v->name, "NAME", kNameHelp);
  return [v] { return cmd::Enroll{v->server, v->user, opt_text(v->name_opt, v->name)}; };
}

CommandReader<cmd::Pair> add_pair_options(CLI::App& sub) {
  struct Values {
    std::string server, name;
    bool yes = false;
    CLI::Option* name_opt = nullptr;
  };
  auto v = std::make_shared<Values>();
  add_text_option(sub, "--server", v->server, "SERVER", kServerUrlHelp)->required();
  v->name_opt = add_text_option(sub, "--name", v->name, "NAME", kNameHelp);
  sub.add_flag("--yes", v->yes,
               "Connect to the account that enters the code without asking here: for a script "
               "run by the person at this PC. Otherwise the question is asked on this console "
               "(no answer without one)");
  return [v] { return cmd::Pair{v->server, opt_text(v->name_opt, v->name), v->yes}; };
}

CommandReader<cmd::Run> add_run_options(CLI::App& sub) {
  struct Values {
    std::string server, name, codec = "auto", audio_out;
    bool tray = false, protected_state = false;
    CLI::Option *server_opt = nullptr, *name_opt = nullptr, *audio_opt = nullptr;
  };
  auto v = std::make_shared<Values>();
  v->server_opt =
      add_text_option(sub, "--server", v->server, "SERVER",
                      "Pair with this server first if this PC is not connected to an account "
                      "yet (see `pair`): the code shows here and in the tray");
  v->name_opt = add_text_option(sub, "--name", v->name, "NAME",
                                "The name to pair under (default: computer name)");
  sub.add_option("--codec", v->codec,
                 codec_option_help("Video codecs to offer. By default AV1 first where this PC "
                                   "sends it well (measured once, `codec-check`), then VP9"))
      ->type_name("CODEC")
      ->check(codec_validator())
      ->default_str(default_codec_text());
  v->audio_opt = add_text_option(
      sub, "--audio-out", v->audio_out, "AUDIO_OUT",
      "Where to play the tablet's microphone, as part of an output device's name. A Windows app "
      "reads its microphone from an input device, so this should name a virtual audio cable's "
      "playback end (e.g. \"CABLE\"), and the app is then pointed at that cable's recording end. "
      "Without this the microphone is dropped");
  sub.add_flag("--tray", v->tray,
               "Show an icon in the notification area (Windows): what the streamer is doing, and "
               "a way to end it. install-autostart adds this, since a streamer started at logon "
               "has no window");
  sub.add_flag("--protected-state", v->protected_state,
               "Keep to the folder only administrators may change "
               "(`%ProgramData%\\Kestrovan\\<user>`), as when running elevated: what "
               "`install-autostart --elevated`'s task passes, so that it does so with UAC off as "
               "well")
      ->group("");
  return [v] {
    return cmd::Run{opt_text(v->server_opt, v->server),
                    opt_text(v->name_opt, v->name),
                    codec_choice_from_name(v->codec).value_or(CodecChoice::Auto),
                    opt_text(v->audio_opt, v->audio_out),
                    v->tray,
                    v->protected_state};
  };
}

CommandReader<cmd::InstallAutostart> add_install_autostart_options(CLI::App& sub) {
  struct Values {
    bool elevated = false;
    std::string server, codec, audio_out;
    CLI::Option *server_opt = nullptr, *codec_opt = nullptr, *audio_opt = nullptr;
  };
  auto v = std::make_shared<Values>();
  sub.add_flag("--elevated", v->elevated);
  v->server_opt = add_text_option(sub, "--server", v->server, "SERVER",
                                  "As for `run`: pair at the first logon if not connected yet");
  v->codec_opt = sub.add_option("--codec", v->codec, "As for `run`")
                     ->type_name("CODEC")
                     ->check(codec_validator());
  v->audio_opt = add_text_option(sub, "--audio-out", v->audio_out, "AUDIO_OUT", "As for `run`");
  return [v] {
    std::optional<CodecChoice> codec;
    if (v->codec_opt->count())
      codec = codec_choice_from_name(v->codec);
    return cmd::InstallAutostart{v->elevated, opt_text(v->server_opt, v->server), codec,
                                 opt_text(v->audio_opt, v->audio_out)};
  };
}

CommandReader<cmd::Setup> add_setup_options(CLI::App& sub) {
  struct Values {
    std::string server;
    bool quiet = false, per_user = false;
    CLI::Option* server_opt = nullptr;
  };
  auto v = std::make_shared<Values>();
  v->server_opt = add_text_option(sub, "--server", v->server, "SERVER",
                                  "The server to pair with (default: the one that handed out this "
                                  "program file, else the built-in default server)");
  sub.add_flag("--quiet", v->quiet,
               "No questions or messages, and no UAC prompt (scripts, tests, IT): for the whole "
               "PC this needs to be run as an administrator");
  sub.add_flag("--per-user", v->per_user,
               "Install for this user only, as before 2026-10-09: the user's programs folder, "
               "no administrator needed (apps run as administrator cannot be controlled then)");
  return [v] { return cmd::Setup{opt_text(v->server_opt, v->server), v->quiet, v->per_user}; };
}

CommandReader<cmd::MachineSetup> add_machine_setup_options(CLI::App& sub) {
  struct Values {
    std::string server, for_user, keep_pid;
    CLI::Option* keep_opt = nullptr;
  };
  auto v = std::make_shared<Values>();
  add_text_option(sub, "--server", v->server, "SERVER")->required();
  add_text_option(sub, "--for-user", v->for_user, "FOR_USER",
                  "The SID of the user who asked: refused for another account")
      ->required();
  v->keep_opt = add_u32_option(sub, "--keep-pid", v->keep_pid, "KEEP_PID",
                               "The setup that asked, left running");
  return [v] {
    return cmd::MachineSetup{v->server, v->for_user, opt_u32(v->keep_opt, v->keep_pid)};
  };
}

CommandReader<cmd::Uninstall> add_uninstall_options(CLI::App& sub) {
  struct Values {
    bool quiet = false, machine_step = false;
    std::string keep_pid, for_user;
    CLI::Option* keep_opt = nullptr;
  };
  auto v = std::make_shared<Values>();
  sub.add_flag("--quiet", v->quiet);
  add_text_option(sub, "--for-user", v->for_user, "FOR_USER",
                  "The account the administrator's part removes the install for")
      ->group("");
  sub.add_flag("--machine-step", v->machine_step,
               "The administrator's part of removing the install for the whole PC, which "
               "uninstall runs elevated (UAC)")
      ->group("");
  v->keep_opt = add_u32_option(sub, "--keep-pid", v->keep_pid, "KEEP_PID",
                               "The uninstall that asked, left running");
  v->keep_opt->group("");
  return [v] {
    return cmd::Uninstall{v->quiet, v->machine_step, opt_u32(v->keep_opt, v->keep_pid),
                          v->for_user};
  };
}

CommandReader<cmd::Pin> add_pin_options(CLI::App& sub) {
  sub.require_subcommand(0, 1);
  struct PinSub {
    const char* name;
    const char* about;
    PinCommand command;
  };
  const PinSub kPinSubs[] = {
      {"set",
       "Set or change the PIN: 6 to 12 digits, not one digit repeated and not a straight run "
       "(123456, 654321). Asked for twice on a terminal",
       pin::Set{}},
      {"clear", "Turn the PIN off: phones connect without one", pin::Clear{}},
      {"status",
       "Whether there is a PIN, and the count of wrong ones: `key: value` lines (pin, set_at, "
       "failures, locked_until, remembered_phones)",
       pin::Status{}},
      {"phones",
       "The phones that are not asked for the PIN again: one line each, label, account, created "
       "and last used (Unix seconds)",
       pin::Phones{}},
      {"forget-phones",
       "Forget every remembered phone: each is asked for the PIN next time (the tray's \"Forget "
       "remembered phones…\")",
       pin::ForgetPhones{}},
  };
  struct Values {
    std::vector<std::pair<CLI::App*, PinCommand>> subs;
    bool stdin_line = false;
  };
  auto v = std::make_shared<Values>();
  for (const auto& p : kPinSubs) {
    CLI::App* s = sub.add_subcommand(p.name, p.about);
    s->fallthrough();
    v->subs.emplace_back(s, p.command);
  }
  v->subs[0].first->add_flag("--stdin", v->stdin_line,
                             "Read it from one line of standard input instead (scripts)");
  return [v]() -> std::optional<cmd::Pin> {
    for (const auto& [s, command] : v->subs) {
      if (!s->parsed())
        continue;
      if (std::holds_alternative<pin::Set>(command))
        return cmd::Pin{pin::Set{v->stdin_line}};
      return cmd::Pin{command};
    }
    return std::nullopt;  // `pin` alone
  };
}

CommandReader<cmd::AppIcon> add_app_icon_options(CLI::App& sub) {
  struct Values {
    std::string command, aumid, out;
    CLI::Option *command_opt = nullptr, *aumid_opt = nullptr;
  };
  auto v = std::make_shared<Values>();
  v->command_opt = add_text_option(sub, "--command", v->command, "COMMAND");
  v->aumid_opt = add_text_option(sub, "--aumid", v->aumid, "AUMID",
                                 "A Start menu app's AppUserModelID instead (Windows)");
  add_text_option(sub, "--out", v->out, "OUT")->required();
  sub.callback([v] {
    if (v->command_opt->count() == 0 && v->aumid_opt->count() == 0)
      throw CLI::RequiredError("--command (or --aumid)");
  });
  return [v] {
    return cmd::AppIcon{opt_text(v->command_opt, v->command), opt_text(v->aumid_opt, v->aumid),
                        v->out};
  };
}

CommandReader<cmd::ProgramFacts> add_program_facts_options(CLI::App& sub) {
  auto path = std::make_shared<std::string>();
  sub.add_option("PATH", *path)->type_name("")->required();
  return [path] { return cmd::ProgramFacts{*path}; };
}

CommandReader<cmd::ConsoleMode> add_console_mode_options(CLI::App& sub) {
  struct Values {
    std::string pid, restore;
    bool quick_edit_off = false, hold_quick_edit_off = false;
    CLI::Option* restore_opt = nullptr;
  };
  auto v = std::make_shared<Values>();
  add_u32_option(sub, "--pid", v->pid, "PID")->required();
  sub.add_flag("--quick-edit-off", v->quick_edit_off);
  v->restore_opt = add_u32_option(sub, "--restore", v->restore, "RESTORE");
  sub.add_flag("--hold-quick-edit-off", v->hold_quick_edit_off,
               "Keep QuickEdit off until stdin closes, then restore the mode");
  return [v] {
    return cmd::ConsoleMode{req_u32(v->pid), v->quick_edit_off, opt_u32(v->restore_opt, v->restore),
                            v->hold_quick_edit_off};
  };
}

}  // namespace kestrovan::core
