#include "core/console_programs.h"

#include <array>
#include <vector>

#include "base/ascii.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "core/utf8.h"
#include "protocol/text_checks.h"

namespace kestrovan::core {
namespace {

enum class ParamKind { DecidesNo, DecidesYes, TakesValue };

struct PowerShellParameter {
  std::string_view full;
  std::string_view shortest;
  ParamKind kind;
};

// powershell.exe's and pwsh's own parameters that matter here, in the order they are tried;
// the first row that accepts the name wins.
constexpr std::array<PowerShellParameter, 20> kParameters{{
    {"noexit", "noe", ParamKind::DecidesNo},
    {"configurationname", "config", ParamKind::TakesValue},
    {"configurationfile", "configurationf", ParamKind::TakesValue},
    {"custompipename", "cus", ParamKind::TakesValue},
    {"command", "c", ParamKind::DecidesYes},
    {"file", "f", ParamKind::DecidesYes},
    {"encodedcommand", "e", ParamKind::DecidesYes},
    {"ec", "ec", ParamKind::DecidesYes},
    {"executionpolicy", "ex", ParamKind::TakesValue},
    {"ep", "ep", ParamKind::TakesValue},
    {"windowstyle", "w", ParamKind::TakesValue},
    {"workingdirectory", "wo", ParamKind::TakesValue},
    {"wd", "wd", ParamKind::TakesValue},
    {"inputformat", "in", ParamKind::TakesValue},
    {"if", "if", ParamKind::TakesValue},
    {"outputformat", "o", ParamKind::TakesValue},
    {"of", "of", ParamKind::TakesValue},
    {"settingsfile", "settings", ParamKind::TakesValue},
    {"psconsolefile", "psc", ParamKind::TakesValue},
    {"version", "v", ParamKind::TakesValue},
}};

const PowerShellParameter* find_parameter(std::string_view name) {
  for (const auto& p : kParameters) {
    if (p.full.starts_with(name) && name.starts_with(p.shortest))
      return &p;
  }
  return nullptr;
}

// The program's file name lower-cased (ASCII), without a final ".exe".
std::string program_name(std::string_view program) {
  std::string name(file_name_of(program));
  for (char& c : name)
    c = ascii_lower(c);
  if (name.ends_with(".exe"))
    name.resize(name.size() - 4);
  return name;
}

std::string join(std::span<const std::string> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0)
      out += ' ';
    out += args[i];
  }
  return out;
}

bool holds_blank(std::string_view text) {
  return text.find_first_of(" \t") != std::string_view::npos;
}

bool powershell_given_something(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const auto arg = trim_white_space(args[i]);
    if (arg.empty())
      continue;
    const auto name = powershell_parameter_name(arg);
    if (!name || name->empty())
      return true;  // a script path or command text, or a lone "-" (read the command from input)
    const auto* row = find_parameter(*name);
    if (!row)
      continue;
    if (row->kind == ParamKind::DecidesNo)
      return false;
    if (row->kind == ParamKind::DecidesYes)
      return true;
    // Takes a value: pass over the next argument unless it is a parameter itself.
    if (i + 1 < args.size() && !powershell_parameter_name(trim_white_space(args[i + 1])))
      ++i;
  }
  return false;
}

}  // namespace

bool is_cmd_exe(std::string_view program) {
  const auto name = file_name_of(program);
  return ascii_iequal(name, "cmd") || ascii_iequal(name, "cmd.exe");
}

std::optional<CmdSwitch> find_cmd_switch(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // The next token between runs of white space.
    while (pos < text.size()) {
      const auto cp = decode_utf8(text, pos);
      if (!cp || !is_white_space(cp->code))
        break;
      pos += cp->length;
    }
    if (pos >= text.size())
      break;
    size_t end = pos;
    while (end < text.size()) {
      const auto cp = decode_utf8(text, end);
      if (cp && is_white_space(cp->code))
        break;
      end += cp ? cp->length : 1;
    }
    if (text[pos] != '/')
      return std::nullopt;  // cmd.exe's own switches come before the command
    // The pieces after the first "/", split at every further "/".
    for (size_t piece = pos + 1; piece <= end;) {
      size_t next = text.find('/', piece);
      if (next == std::string_view::npos || next > end)
        next = end;
      if (next > piece) {
        const char letter = ascii_lower(text[piece]);
        if (letter == 'c' || letter == 'k' || letter == 'r')
          return CmdSwitch{letter, piece + 1};
      }
      piece = next + 1;
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<std::string> powershell_parameter_name(std::string_view arg) {
  std::string_view rest;
  if (arg.starts_with("--")) {
    rest = arg.substr(2);
  } else if (arg.starts_with("-") || arg.starts_with("/")) {
    rest = arg.substr(1);
  } else if (arg.starts_with("\u2013") || arg.starts_with("\u2014") || arg.starts_with("\u2015")) {
    rest = arg.substr(3);  // each of the three dashes is three bytes of UTF-8
  } else {
    return std::nullopt;
  }
  size_t end = 0;
  while (end < rest.size() && rest[end] != ':') {
    const auto cp = decode_utf8(rest, end);
    if (cp && is_white_space(cp->code))
      break;
    end += cp ? cp->length : 1;
  }
  return protocol::to_lower(rest.substr(0, end));
}

bool given_something_to_run(std::string_view program, std::span<const std::string> args) {
  bool any = false;
  for (const auto& a : args)
    any = any || !trim_white_space(a).empty();
  if (!any)
    return false;
  const std::string name = program_name(program);
  if (name == "cmd") {
    const auto found = find_cmd_switch(join(args));
    return found && found->letter != 'k';
  }
  if (name == "pwsh" || name == "powershell")
    return powershell_given_something(args);
  return true;
}

bool recognise_powershell_command(std::string_view lower_path, std::span<const std::string> args) {
  const std::string name = program_name(lower_path);
  return (name == "pwsh" || name == "powershell") && given_something_to_run(lower_path, args);
}

std::string cmd_argument_text(std::span<const std::string> args) {
  const std::string joined = join(args);
  const auto found = find_cmd_switch(joined);
  // The switch argument: the first whose end, in the joined text, reaches past the letter.
  std::optional<size_t> switch_arg;
  if (found) {
    size_t end = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      end += args[i].size();
      if (end >= found->after) {
        switch_arg = i;
        break;
      }
      ++end;  // the joining space
    }
  }
  std::vector<std::string> mapped;
  mapped.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (switch_arg && i <= *switch_arg)
      mapped.push_back(a);
    else if (a.empty())
      mapped.push_back("\"\"");
    else if (a.find('"') != std::string::npos || !holds_blank(a))
      mapped.push_back(a);
    else
      mapped.push_back('"' + a + '"');
  }
  std::string text = join(mapped);
  if (switch_arg && *switch_arg + 2 == args.size()) {
    const std::string& only = args.back();
    if (holds_blank(only) && only.find('"') == std::string::npos)
      return text;  // enclosed once above; cmd.exe strips that pair and runs the inner text
  }
  const auto again = find_cmd_switch(text);
  if (!again)
    return text;
  size_t rest = again->after;
  while (rest < text.size()) {
    const auto cp = decode_utf8(text, rest);
    if (!cp || !is_white_space(cp->code))
      break;
    rest += cp->length;
  }
  const std::string_view tail = std::string_view(text).substr(rest);
  if (tail.starts_with('"') && (tail.size() == 1 || !tail.starts_with("\"\"")))
    return text.substr(0, rest) + '"' + std::string(tail) + '"';
  return text;
}

}  // namespace kestrovan::core
