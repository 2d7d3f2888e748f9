#include "core/cli.h"

#include <charconv>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/utf8.h"

namespace kestrovan::core {
namespace {

struct CodecText {
  CodecChoice choice;
  std::string_view name;
  std::string_view help;
};
constexpr CodecText kCodecTexts[] = {
    {CodecChoice::Auto, "auto",
     "AV1 first when this PC keeps up with it according to the stored measurement, then VP9"},
    {CodecChoice::Av1, "av1", "AV1 first whatever the measurement says, then VP9: to try AV1"},
    {CodecChoice::Vp9, "vp9", "VP9 4:2:0 alone — usually decoded in hardware"},
    {CodecChoice::Vp9With444, "vp9-444",
     "VP9 with 4:4:4 chroma: coloured text stays sharp, at the cost of software decoding on most "
     "tablets"},
    {CodecChoice::Vp9Lossless, "vp9-lossless",
     "VP9 4:4:4 with no quantization loss. Exact, and expensive"},
};

constexpr const char* kSubcommandNames[] = {"lock-service",
                                            "lock-helper",
                                            "enroll",
                                            "pair",
                                            "run",
                                            "install-autostart",
                                            "uninstall-autostart",
                                            "codec-check",
                                            "setup",
                                            "machine-setup",
                                            "uninstall",
                                            "pin",
                                            "allow-direct-access",
                                            "disallow-direct-access",
                                            "fix-firewall",
                                            "list-apps",
                                            "example-settings",
                                            "app-icon",
                                            "program-facts",
                                            "console-mode"};
static_assert(std::size(kSubcommandNames) == std::variant_size_v<StreamerCommand>);

constexpr char kGlobalsFooter[] =
    "Global options, accepted here too: --config CONFIG, --settings SETTINGS, --log-file LOG_FILE";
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
        for (const auto& c : kCodecTexts) {
          if (!names.empty())
            names += ", ";
          names += c.name;
        }
        return "invalid value '" + value + "' (possible values: " + names + ")";
      },
      "", "codec");
  return validator;
}

std::string codec_option_help(std::string_view lead) {
  std::string text(lead);
  text += "\nPossible values:";
  for (const auto& c : kCodecTexts) {
    text += "\n  ";
    text += c.name;
    text += ": ";
    text += c.help;
  }
  return text;
}

// Help lines are wrapped at this width; a wrapped option or subcommand line continues under its
// description column.
constexpr size_t kHelpWidth = 100;
constexpr size_t kHelpDescriptionColumn = 30;

size_t display_width(std::string_view text) {
  return count_code_points(text);
}

std::string wrap_help_line(std::string_view line) {
  // Options without a help text leave their padding behind.
  while (!line.empty() && line.back() == ' ')
    line.remove_suffix(1);
  if (display_width(line) <= kHelpWidth)
    return std::string(line);
  size_t indent = std::min(line.find_first_not_of(' '), line.size());
  if (indent == 2 && line.size() > kHelpDescriptionColumn &&
      line[kHelpDescriptionColumn - 1] == ' ' && line[kHelpDescriptionColumn] != ' ')
    indent = kHelpDescriptionColumn;
  std::string out;
  std::string current(line.substr(0, indent));
  bool at_start = true;
  size_t pos = indent;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos)
      end = line.size();
    std::string_view word = line.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty())
      continue;
    if (!at_start && display_width(current) + 1 + display_width(word) > kHelpWidth) {
      out += current;
      out += '\n';
      current.assign(indent, ' ');
      at_start = true;
    }
    if (!at_start)
      current += ' ';
    current += word;
    at_start = false;
  }
  out += current;
  return out;
}

std::string wrap_help(std::string_view help) {
  std::string out;
  size_t pos = 0;
  while (pos <= help.size()) {
    size_t end = help.find('\n', pos);
    if (end == std::string_view::npos)
      end = help.size();
    out += wrap_help_line(help.substr(pos, end - pos));
    if (end < help.size())
      out += '\n';
    pos = end + 1;
  }
  return out;
}

// The definition with the variables its options fill.
class Definition {
 public:
  Definition() : app_(std::string(kAbout), kProgramName) {
    app_.set_help_flag("--help", "Print help");
    app_.set_version_flag("");
    // The version belongs to the top-level command only: after a subcommand it is refused.
    app_.add_flag_callback(
            "--version",
            [this] {
              for (const CLI::App* s : subs_)
                if (s->parsed())
                  throw CLI::ExtrasError({"--version"});
              throw CLI::CallForVersion(std::string(kProgramName) + " " + kProgramVersion, 0);
            },
            "Print version")
        ->trigger_on_parse();
    app_.require_subcommand(0, 1);
    app_.failure_message([](const CLI::App*, const CLI::Error& e) {
      return std::string("error: ") + e.what() + "\n\nFor more information, try '--help'.\n";
    });
    global(app_);
    add_subcommands();
    // A flag takes no value and may be given once, as every option.
    strict_flags(app_);
  }

  CLI::App& app() { return app_; }

  // Reads the parse into a Cli; a ParseExit for what the definition alone cannot refuse.
  std::variant<Cli, ParseExit> read() const;

 private:
  static constexpr std::string_view kAbout =
      "Kestrovan for this PC: the PC side of Kestrovan, which streams an app of this PC to your "
      "phone or tablet";

  struct Globals {
    std::string config, settings, log_file;
  };

  // The three global options, on the top-level command; subcommands fall through to it.
  void global(CLI::App& app) {
    config_ = app.add_option("--config", globals_.config,
                             "Config file (default: per-user config directory)")
                  ->type_name("CONFIG");
    settings_ = app.add_option("--settings", globals_.settings,
                               "Settings file (default: `streamer.toml` beside the config file)")
                    ->type_name("SETTINGS");
    log_file_ = app.add_option("--log-file", globals_.log_file,
                               "Also write the log to this file, for a streamer nobody is "
                               "watching. Kept to 10 MB, with the three before it as FILE.1 to "
                               "FILE.3")
                    ->type_name("LOG_FILE");
  }

  static void strict_flags(CLI::App& app) {
    for (CLI::Option* opt : app.get_options()) {
      if (opt->get_expected_min() == 0 && opt != app.get_help_ptr()) {
        opt->disable_flag_override();
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
      }
    }
    for (CLI::App* sub : app.get_subcommands({}))
      strict_flags(*sub);
  }

  CLI::App* sub(std::string_view name, std::string_view about, bool hidden) {
    CLI::App* s = app_.add_subcommand(std::string(name), std::string(about));
    s->fallthrough();
    s->footer(kGlobalsFooter);
    if (hidden)
      s->group("");
    subs_.push_back(s);
    return s;
  }

  CLI::Option* text(CLI::App* s,
                    const char* name,
                    std::string& target,
                    const char* value_name,
                    const char* help = "") {
    return s->add_option(name, target, help)->type_name(value_name);
  }
  CLI::Option* u32(CLI::App* s,
                   const char* name,
                   std::string& target,
                   const char* value_name,
                   const char* help = "") {
    return s->add_option(name, target, help)->type_name(value_name)->check(u32_validator());
  }

  void add_subcommands();

  CLI::App app_;
  Globals globals_;
  CLI::Option* config_ = nullptr;
  CLI::Option* settings_ = nullptr;
  CLI::Option* log_file_ = nullptr;
  std::vector<CLI::App*> subs_;  // in declaration order

  // Option values, by subcommand.
  struct {
    std::string pipe, session, broker_pid;
  } lock_helper_;
  struct {
    std::string server, user, name;
    CLI::Option* name_opt = nullptr;
  } enroll_;
  struct {
    std::string server, name;
    bool yes = false;
    CLI::Option* name_opt = nullptr;
  } pair_;
  struct {
    std::string server, name, codec = "auto", audio_out;
    bool tray = false, protected_state = false;
    CLI::Option *server_opt = nullptr, *name_opt = nullptr, *audio_opt = nullptr;
  } run_;
  struct {
    bool elevated = false;
    std::string server, codec, audio_out;
    CLI::Option *server_opt = nullptr, *codec_opt = nullptr, *audio_opt = nullptr;
  } install_;
  struct {
    std::string server;
    bool quiet = false, per_user = false;
    CLI::Option* server_opt = nullptr;
  } setup_;
  struct {
    std::string server, for_user, keep_pid;
    CLI::Option* keep_opt = nullptr;
  } machine_setup_;
  struct {
    bool quiet = false, machine_step = false;
    std::string keep_pid;
    CLI::Option* keep_opt = nullptr;
  } uninstall_;
  struct {
    CLI::App* pin = nullptr;
    std::vector<CLI::App*> subs;
    bool stdin_line = false;
  } pin_;
  struct {
    std::string command, aumid, out;
    CLI::Option *command_opt = nullptr, *aumid_opt = nullptr;
  } app_icon_;
  std::string program_facts_path_;
  struct {
    std::string pid, restore;
    bool quick_edit_off = false, hold_quick_edit_off = false;
    CLI::Option* restore_opt = nullptr;
  } console_mode_;
};

void Definition::add_subcommands() {
  sub("lock-service", "", true);

  auto* lock_helper = sub("lock-helper", "", true);
  text(lock_helper, "--pipe", lock_helper_.pipe, "PIPE")->required();
  u32(lock_helper, "--session", lock_helper_.session, "SESSION")->required();
  u32(lock_helper, "--broker-pid", lock_helper_.broker_pid, "BROKER_PID")->required();

  auto* enroll = sub("enroll", "Register this machine with the server under your account", false);
  text(enroll, "--server", enroll_.server, "SERVER", kServerUrlHelp)->required();
  text(enroll, "--user", enroll_.user, "USER")->required();
  enroll_.name_opt = text(enroll, "--name", enroll_.name, "NAME", kNameHelp);

  auto* pair = sub("pair",
                   "Connect this PC to its user's account with a code: the streamer shows six "
                   "digits, and the user enters them on the web dashboard",
                   false);
  text(pair, "--server", pair_.server, "SERVER", kServerUrlHelp)->required();
  pair_.name_opt = text(pair, "--name", pair_.name, "NAME", kNameHelp);
  pair->add_flag("--yes", pair_.yes,
                 "Connect to the account that enters the code without asking here: for a script "
                 "run by the person at this PC. Otherwise the question is asked on this console "
                 "(no answer without one)");

  auto* run = sub("run", "Connect to the server and wait for viewers", false);
  run_.server_opt = text(run, "--server", run_.server, "SERVER",
                         "Pair with this server first if this PC is not connected to an account "
                         "yet (see `pair`): the code shows here and in the tray");
  run_.name_opt =
      text(run, "--name", run_.name, "NAME", "The name to pair under (default: computer name)");
  run->add_option("--codec", run_.codec,
                  codec_option_help("Video codecs to offer. By default AV1 first where this PC "
                                    "sends it well (measured once, `codec-check`), then VP9"))
      ->type_name("CODEC")
      ->check(codec_validator())
      ->default_str(default_codec_text());
  run_.audio_opt = text(
      run, "--audio-out", run_.audio_out, "AUDIO_OUT",
      "Where to play the tablet's microphone, as part of an output device's name. A Windows app "
      "reads its microphone from an input device, so this should name a virtual audio cable's "
      "playback end (e.g. \"CABLE\"), and the app is then pointed at that cable's recording end. "
      "Without this the microphone is dropped");
  run->add_flag("--tray", run_.tray,
                "Show an icon in the notification area (Windows): what the streamer is doing, and "
                "a way to end it. install-autostart adds this, since a streamer started at logon "
                "has no window");
  run->add_flag("--protected-state", run_.protected_state,
                "Keep to the folder only administrators may change "
                "(`%ProgramData%\\Kestrovan\\<user>`), as when running elevated: what "
                "`install-autostart --elevated`'s task passes, so that it does so with UAC off as "
                "well")
      ->group("");

  auto* install = sub(
      "install-autostart",
      "Start the streamer at logon from now on, without a window, logging to a file. With "
      "--elevated it runs with your highest privileges (it can then type into apps that run as "
      "administrator); that one takes an administrator to set up, and the program under Program "
      "Files (the per-user install is refused: any program of yours could replace it)",
      false);
  install->add_flag("--elevated", install_.elevated);
  install_.server_opt = text(install, "--server", install_.server, "SERVER",
                             "As for `run`: pair at the first logon if not connected yet");
  install_.codec_opt = install->add_option("--codec", install_.codec, "As for `run`")
                           ->type_name("CODEC")
                           ->check(codec_validator());
  install_.audio_opt =
      text(install, "--audio-out", install_.audio_out, "AUDIO_OUT", "As for `run`");

  sub("uninstall-autostart", "Stop starting the streamer at logon", false);
  sub("codec-check",
      "Measure again whether this PC sends AV1 or VP9, and remember it (`run` does this by itself "
      "the first time, and when the CPU or the graphics hardware changes)",
      false);

  auto* setup = sub(
      "setup",
      "Install on this PC: what running the downloaded file does. For the whole PC by default — "
      "Program Files, started at logon with your highest privileges (so that apps run as "
      "administrator can be controlled), the firewall rule, Apps & features — asking Windows once "
      "(UAC). A standard user, or one who declines, gets the install for this user only "
      "(`--per-user`)",
      false);
  setup_.server_opt = text(setup, "--server", setup_.server, "SERVER",
                           "The server to pair with (default: the one that handed out this "
                           "program file, else the built-in default server)");
  setup->add_flag("--quiet", setup_.quiet,
                  "No questions or messages, and no UAC prompt (scripts, tests, IT): for the whole "
                  "PC this needs to be run as an administrator");
  setup->add_flag("--per-user", setup_.per_user,
                  "Install for this user only, as before 2026-10-09: the user's programs folder, "
                  "no administrator needed (apps run as administrator cannot be controlled then)");

  auto* machine_setup = sub("machine-setup",
                            "The administrator's part of `setup` for the whole PC, which setup "
                            "runs elevated (UAC); its exit code says what it did",
                            true);
  text(machine_setup, "--server", machine_setup_.server, "SERVER")->required();
  text(machine_setup, "--for-user", machine_setup_.for_user, "FOR_USER",
       "The SID of the user who asked: refused for another account")
      ->required();
  machine_setup_.keep_opt = u32(machine_setup, "--keep-pid", machine_setup_.keep_pid, "KEEP_PID",
                                "The setup that asked, left running");

  auto* uninstall =
      sub("uninstall", "Remove what `setup` installed, with this PC's pairing", false);
  uninstall->add_flag("--quiet", uninstall_.quiet);
  uninstall
      ->add_flag("--machine-step", uninstall_.machine_step,
                 "The administrator's part of removing the install for the whole PC, which "
                 "uninstall runs elevated (UAC)")
      ->group("");
  uninstall_.keep_opt = u32(uninstall, "--keep-pid", uninstall_.keep_pid, "KEEP_PID",
                            "The uninstall that asked, left running");
  uninstall_.keep_opt->group("");

  pin_.pin = sub("pin",
                 "This PC's PIN: a phone must show it knows it before this PC starts a session for "
                 "it. Set, changed and turned off only here at the PC; the server can do neither",
                 false);
  pin_.pin->require_subcommand(0, 1);
  struct PinSub {
    const char* name;
    const char* about;
  };
  constexpr PinSub kPinSubs[] = {
      {"set",
       "Set or change the PIN: 6 to 12 digits, not one digit repeated and not a straight run "
       "(123456, 654321). Asked for twice on a terminal"},
      {"clear", "Turn the PIN off: phones connect without one"},
      {"status",
       "Whether there is a PIN, and the count of wrong ones: `key: value` lines (pin, set_at, "
       "failures, locked_until, remembered_phones)"},
      {"phones",
       "The phones that are not asked for the PIN again: one line each, label, account, created "
       "and last used (Unix seconds)"},
      {"forget-phones",
       "Forget every remembered phone: each is asked for the PIN next time (the tray's \"Forget "
       "remembered phones…\")"},
  };
  for (const auto& p : kPinSubs) {
    CLI::App* s = pin_.pin->add_subcommand(p.name, p.about);
    s->fallthrough();
    pin_.subs.push_back(s);
  }
  pin_.subs[0]->add_flag("--stdin", pin_.stdin_line,
                         "Read it from one line of standard input instead (scripts)");

  sub("allow-direct-access",
      "Add this program's Windows Firewall rule, so that Windows never asks whoever is at the PC "
      "when a session's media arrives (takes an administrator; `install-autostart --elevated` "
      "does it too). Named for direct access, which it was first for; setup still runs it",
      false);
  sub("disallow-direct-access", "Take that firewall rule away again", false);
  sub("fix-firewall",
      "Turn off Windows Firewall's rules that block this program (and only this program), then "
      "add its own allow rule: what the tray's notice runs when such a rule keeps the server's "
      "answers from reaching it (takes an administrator)",
      false);
  sub("list-apps",
      "Print the windows that can be streamed, and the apps that can be started from "
      "`streamer.toml`",
      false);
  sub("example-settings", "Print an example `streamer.toml`", false);

  auto* app_icon = sub("app-icon",
                       "Save the icon a registered app with this command would get, as the PNG "
                       "the server would be sent (for checking what a program gives)",
                       true);
  app_icon_.command_opt = text(app_icon, "--command", app_icon_.command, "COMMAND");
  app_icon_.aumid_opt = text(app_icon, "--aumid", app_icon_.aumid, "AUMID",
                             "A Start menu app's AppUserModelID instead (Windows)");
  text(app_icon, "--out", app_icon_.out, "OUT")->required();
  app_icon->callback([this] {
    if (app_icon_.command_opt->count() == 0 && app_icon_.aumid_opt->count() == 0)
      throw CLI::RequiredError("--command (or --aumid)");
  });

  auto* program_facts = sub("program-facts",
                            "Print, as JSON, what a window vote would say of the program at PATH "
                            "(its file name, its path below the program roots, SHA-256, signer "
                            "and file version), for checking a platform's readings on a PC",
                            true);
  program_facts->add_option("PATH", program_facts_path_)->type_name("")->required();

  auto* console_mode = sub("console-mode",
                           "Change another process's console mode (used internally: turning "
                           "QuickEdit off in a streamed console, then back on). Prints the mode "
                           "the console had before",
                           true);
  u32(console_mode, "--pid", console_mode_.pid, "PID")->required();
  console_mode->add_flag("--quick-edit-off", console_mode_.quick_edit_off);
  console_mode_.restore_opt = u32(console_mode, "--restore", console_mode_.restore, "RESTORE");
  console_mode->add_flag("--hold-quick-edit-off", console_mode_.hold_quick_edit_off,
                         "Keep QuickEdit off until stdin closes, then restore the mode");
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

std::variant<Cli, ParseExit> Definition::read() const {
  Cli cli;
  if (config_->count())
    cli.config = globals_.config;
  if (settings_->count())
    cli.settings = globals_.settings;
  if (log_file_->count())
    cli.log_file = globals_.log_file;

  size_t index = subs_.size();
  for (size_t i = 0; i < subs_.size(); ++i)
    if (subs_[i]->parsed())
      index = i;
  if (index == subs_.size())
    return cli;

  switch (index) {
    case 0:
      cli.command = cmd::LockService{};
      break;
    case 1:
      cli.command = cmd::LockHelper{lock_helper_.pipe, req_u32(lock_helper_.session),
                                    req_u32(lock_helper_.broker_pid)};
      break;
    case 2:
      cli.command =
          cmd::Enroll{enroll_.server, enroll_.user, opt_text(enroll_.name_opt, enroll_.name)};
      break;
    case 3:
      cli.command = cmd::Pair{pair_.server, opt_text(pair_.name_opt, pair_.name), pair_.yes};
      break;
    case 4:
      cli.command = cmd::Run{opt_text(run_.server_opt, run_.server),
                             opt_text(run_.name_opt, run_.name),
                             codec_choice_from_name(run_.codec).value_or(CodecChoice::Auto),
                             opt_text(run_.audio_opt, run_.audio_out),
                             run_.tray,
                             run_.protected_state};
      break;
    case 5: {
      std::optional<CodecChoice> codec;
      if (install_.codec_opt->count())
        codec = codec_choice_from_name(install_.codec);
      cli.command =
          cmd::InstallAutostart{install_.elevated, opt_text(install_.server_opt, install_.server),
                                codec, opt_text(install_.audio_opt, install_.audio_out)};
      break;
    }
    case 6:
      cli.command = cmd::UninstallAutostart{};
      break;
    case 7:
      cli.command = cmd::CodecCheck{};
      break;
    case 8:
      cli.command =
          cmd::Setup{opt_text(setup_.server_opt, setup_.server), setup_.quiet, setup_.per_user};
      break;
    case 9:
      cli.command = cmd::MachineSetup{machine_setup_.server, machine_setup_.for_user,
                                      opt_u32(machine_setup_.keep_opt, machine_setup_.keep_pid)};
      break;
    case 10:
      cli.command = cmd::Uninstall{uninstall_.quiet, uninstall_.machine_step,
                                   opt_u32(uninstall_.keep_opt, uninstall_.keep_pid)};
      break;
    case 11: {
      size_t which = pin_.subs.size();
      for (size_t i = 0; i < pin_.subs.size(); ++i)
        if (pin_.subs[i]->parsed())
          which = i;
      // `pin` alone answers with its help instead of running anything.
      if (which == pin_.subs.size())
        return ParseExit{kUsageExitCode, "", wrap_help(pin_.pin->help(kProgramName))};
      static const PinCommand kPlain[] = {pin::Set{}, pin::Clear{}, pin::Status{}, pin::Phones{},
                                          pin::ForgetPhones{}};
      PinCommand command = kPlain[which];
      if (which == 0)
        command = pin::Set{pin_.stdin_line};
      cli.command = cmd::Pin{command};
      break;
    }
    case 12:
      cli.command = cmd::AllowDirectAccess{};
      break;
    case 13:
      cli.command = cmd::DisallowDirectAccess{};
      break;
    case 14:
      cli.command = cmd::FixFirewall{};
      break;
    case 15:
      cli.command = cmd::ListApps{};
      break;
    case 16:
      cli.command = cmd::ExampleSettings{};
      break;
    case 17:
      cli.command = cmd::AppIcon{opt_text(app_icon_.command_opt, app_icon_.command),
                                 opt_text(app_icon_.aumid_opt, app_icon_.aumid), app_icon_.out};
      break;
    case 18:
      cli.command = cmd::ProgramFacts{program_facts_path_};
      break;
    case 19:
      cli.command = cmd::ConsoleMode{req_u32(console_mode_.pid), console_mode_.quick_edit_off,
                                     opt_u32(console_mode_.restore_opt, console_mode_.restore),
                                     console_mode_.hold_quick_edit_off};
      break;
  }
  return cli;
}

}  // namespace

std::string_view codec_choice_name(CodecChoice choice) {
  for (const auto& c : kCodecTexts)
    if (c.choice == choice)
      return c.name;
  return "auto";
}

std::string_view codec_choice_help(CodecChoice choice) {
  for (const auto& c : kCodecTexts)
    if (c.choice == choice)
      return c.help;
  return "";
}

std::optional<CodecChoice> codec_choice_from_name(std::string_view name) {
  for (const auto& c : kCodecTexts)
    if (c.name == name)
      return c.choice;
  return std::nullopt;
}

const std::string& default_codec_text() {
  static const std::string text(codec_choice_name(kCodecChoices.front()));
  return text;
}

std::string_view subcommand_name(const StreamerCommand& command) {
  return kSubcommandNames[command.index()];
}

std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  auto definition = std::make_unique<Definition>();
  CLI::App& app = definition->app();
  // CLI11 takes the arguments after the program path, last first.
  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(rest.begin(), rest.end());
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    ParseExit exit{code, wrap_help(out.str()), err.str()};
    if (code != 0)
      exit.exit_code = kUsageExitCode;
    return exit;
  }
  return definition->read();
}

std::string cli_help_text() {
  Definition definition;
  return wrap_help(definition.app().help());
}

}  // namespace kestrovan::core
