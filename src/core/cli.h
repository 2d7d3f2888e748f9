// The command line of kestrovan-streamer: three global options (accepted before the subcommand,
// after it, and after a sub-subcommand of `pin`) and twenty subcommands, six of them hidden. The
// parse yields a `Cli`; help, version and every invalid command line are answered by the parser
// itself before any other code of the program runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/subcommands.h"

namespace kestrovan::core {

inline constexpr char kProgramName[] = "kestrovan-streamer";
inline constexpr char kProgramVersion[] = "0.5.11";

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> settings;
  std::optional<std::filesystem::path> log_file;
  std::optional<StreamerCommand> command;  // absent when the command line names none
  bool operator==(const Cli&) const = default;
};

// What the parser answers instead of a Cli: help or version (standard output, exit code 0) or a
// refused command line (standard error, exit code 2).
struct ParseExit {
  int exit_code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

inline constexpr int kUsageExitCode = 2;

// Parses the process's arguments (the first being the program path).
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

// The top-level help text, as `--help` prints it.
std::string cli_help_text();

}  // namespace kestrovan::core
