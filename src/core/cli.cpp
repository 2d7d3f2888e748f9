#include "core/cli.h"

#include <algorithm>
#include <functional>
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

constexpr char kGlobalsFooter[] =
    "Global options, accepted here too: --config CONFIG, --settings SETTINGS, --log-file LOG_FILE";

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

  // Adds the rows' subcommands in the table's order, each with its reader.
  void add_subcommands() {
    std::apply([this](const auto&... rows) { (add_subcommand(rows), ...); }, kSubcommands);
  }

  template <typename Command>
  void add_subcommand(const SubcommandRow<Command>& row) {
    CLI::App* s = sub(row.name, row.help, row.listing == HelpListing::Hidden);
    CommandReader<Command> reader;
    if (row.add_options)
      reader = row.add_options(*s);
    readers_.push_back([s, reader]() -> std::variant<StreamerCommand, ParseExit> {
      std::optional<Command> command = reader ? reader() : std::optional<Command>(Command{});
      // A subcommand that needs one of its own answers with its help instead of running anything.
      if (!command)
        return ParseExit{kUsageExitCode, "", wrap_help(s->help(kProgramName))};
      return StreamerCommand(std::move(*command));
    });
  }

  // The readers, by subcommand in the table's order; declared before the parser they read, and so
  // destroyed after it, since they keep the values its options are bound to.
  std::vector<std::function<std::variant<StreamerCommand, ParseExit>()>> readers_;
  CLI::App app_;
  Globals globals_;
  CLI::Option* config_ = nullptr;
  CLI::Option* settings_ = nullptr;
  CLI::Option* log_file_ = nullptr;
  std::vector<CLI::App*> subs_;  // in the table's order
};

std::variant<Cli, ParseExit> Definition::read() const {
  Cli cli;
  if (config_->count())
    cli.config = globals_.config;
  if (settings_->count())
    cli.settings = globals_.settings;
  if (log_file_->count())
    cli.log_file = globals_.log_file;

  for (size_t i = 0; i < subs_.size(); ++i) {
    if (!subs_[i]->parsed())
      continue;
    auto command = readers_[i]();
    if (auto* exit = std::get_if<ParseExit>(&command))
      return std::move(*exit);
    cli.command = std::get<StreamerCommand>(std::move(command));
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
  return std::visit([](const auto& c) { return subcommand_row<std::decay_t<decltype(c)>>().name; },
                    command);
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
