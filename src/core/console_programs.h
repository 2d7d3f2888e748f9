// Console programs: whether a console program is given something to run (a command, a script,
// an encoded command), so that it works like a script and needs no console window of its own, or
// is started bare or with options only and opens an interactive console; from cmd.exe's and
// PowerShell's (powershell.exe, pwsh.exe) switch syntax. Also the argument text handed to cmd.exe
// as it is, because cmd.exe reads its command line by rules of its own. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrovan::core {

// True: the console program is given something to run; false: it opens an interactive console.
// Reads nothing but its inputs.
bool given_something_to_run(std::string_view program, std::span<const std::string> args);

// The part after the last "\" or "/" is "cmd" or "cmd.exe" (ASCII case ignored).
bool is_cmd_exe(std::string_view program);

struct CmdSwitch {
  char letter = 0;   // 'c', 'k' or 'r', lower-cased
  size_t after = 0;  // the byte position just after the letter
  bool operator==(const CmdSwitch&) const = default;
};
// cmd.exe's /c, /k or /r among the leading switch tokens ("/d/c" holds d and c); the search
// stops at the first token that does not begin with "/".
std::optional<CmdSwitch> find_cmd_switch(std::string_view text);

// The parameter name of a PowerShell argument ("-", "--", "/" or a dash U+2013..U+2015 before
// it), up to white space or ":", lower-cased (full Unicode); none for an argument that is no
// parameter.
std::optional<std::string> powershell_parameter_name(std::string_view arg);

// The argument text for cmd.exe: what follows the switch quoted where needed, and one more pair
// of quotes around a command that starts with one, which cmd.exe strips again. Used only for
// cmd.exe with at least one argument; passed on unchanged.
std::string cmd_argument_text(std::span<const std::string> args);
// The same, under the name the launch calls it by.
inline std::string classify_console_command(std::span<const std::string> args) {
  return cmd_argument_text(args);
}

// True when the (lower-cased) program path names powershell or pwsh and its arguments give it
// something to run.
bool recognise_powershell_command(std::string_view lower_path, std::span<const std::string> args);

}  // namespace kestrovan::core
