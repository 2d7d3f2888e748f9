// The program's Windows Firewall rule: the one inbound allow rule "Kestrovan direct access",
// added and removed through netsh; the clean-up of the rules of two earlier names; the check that
// the rule is there (netsh's text output); and the search, through the firewall's COM policy, for
// enabled block rules that name this program, with the fix that turns them off. Blocking; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace kestrovan::install {

inline constexpr char kFirewallRuleName[] = "Kestrovan direct access";
// Only ever deleted, and only for this program or one under the user's LOCALAPPDATA\Programs.
inline constexpr const char* kOlderFirewallRuleNames[] = {"Corvalith direct access",
                                                          "KestrovanApp direct access"};

// One Windows Firewall rule that blocks this program.
struct BlockingRule {
  std::string name;       // empty when it cannot be read
  bool outbound = false;  // false for inbound, or when the direction cannot be read
  bool operator==(const BlockingRule&) const = default;
};

// A child that ran to its end.
struct FinishedProcess {
  int32_t code = 0;
  std::string out;
  std::string err;
};

// netsh.exe of System32 with "advfirewall", "firewall" and `args`, each argument quoted by the
// Windows rules; standard input closed, output and error captured. The error "running netsh.exe"
// when it cannot be started.
Result<FinishedProcess, Error> run_netsh(const std::vector<std::string>& args);
// netsh's verbose description of the rules named `rule_name`, through cmd.exe with the console's
// code page switched to UTF-8 first; none when cmd cannot be started or ends with a code other
// than 0.
std::optional<std::string> run_netsh_via_cmd(std::string_view rule_name);

// The program path on one line of netsh's output: from a drive path at the line's start or after
// white space, else from a network path after a space; trailing white space removed.
std::optional<std::string> rule_program_from_line(std::string_view line);
// The program paths of every line of the output (lines split at '\n', a '\r' before it dropped).
std::vector<std::string> rule_programs(std::string_view output);

// Whether a rule "Kestrovan direct access" exists for `program` (netsh's text, letter case
// aside).
bool firewall_rule_present(std::string_view program);

// Removes the rules of the earlier names that belong to this program and the rule of `program`;
// the text that says what happened. The error is netsh's that could not be started.
Result<std::string, Error> delete_firewall_rules(std::string_view program);
// delete_firewall_rules for the running program (context "finding this program").
Result<std::string, Error> disallow_direct_access();
// Adds the rule for the running program (after removing its old ones); the text to print, or the
// error "Windows Firewall refused the rule (...): run this as an administrator".
Result<std::string, Error> add_firewall_rule();
// Turns off the enabled block rules naming the running program, then adds its allow rule.
Result<std::string, Error> fix_firewall();
// The enabled block rules naming the running program, outbound first; empty when they cannot be
// read.
std::vector<BlockingRule> firewall_blocking_rules();

// netsh's parameters as one text, for a netsh.exe run elevated through the shell.
std::string add_rule_command_text(std::string_view program);
std::string delete_rule_command_text(std::string_view program);

}  // namespace kestrovan::install
