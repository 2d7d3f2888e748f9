// Windows Firewall on the simulated machine: firewall.json under the machine root holds its rules,
//   {"rules": [{"name": "...", "direction": "in" | "out", "action": "allow" | "block",
//               "enabled": true, "program": "C:\\...", "protocol": "any", "profiles": "any"}]}
// A member that is missing is a property whose read fails. A firewall.json that is no JSON
// object makes the rule list unreadable. Turning a rule off takes an elevated caller (fault point
// firewall.disable, matched on "rule").
//
// The tools that the program runs against it (the tool personas of kestrovan-sim): netsh's
// "advfirewall firewall add | delete | show rule" forms (adding and deleting take an elevated
// caller, fault point firewall.netsh), cmd.exe's "/d /c" with chcp and netsh, and schtasks.exe's
// "/delete /tn NAME /f". Anything else exits 1 and is written to tools.log.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/firewall.h"

namespace kestrovan::platform::sim {

inline constexpr char kFirewallFile[] = "firewall.json";

class SimFirewall final : public Firewall {
 public:
  explicit SimFirewall(std::filesystem::path root) : root_(std::move(root)) {}
  Outcome<std::unique_ptr<FirewallPolicy>> policy() override;

 private:
  const std::filesystem::path root_;
};

// What a tool persona printed and its exit code.
struct ToolAnswer {
  int code = 0;
  std::string out;
};

// The personas, by the tool's file name ("netsh.exe", "cmd.exe", "chcp.com", "schtasks.exe",
// letter case aside) and its arguments. `raw` is the command line as the caller wrote it, when
// known (cmd.exe reads its own command line, not its split arguments).
ToolAnswer run_tool_persona(const std::filesystem::path& root,
                            std::string_view tool,
                            const std::vector<std::string>& args,
                            const std::optional<std::string>& raw);

// The host's System32 of the machine with a persona script for each tool, each running
// `sim_tool` ("kestrovan-sim persona NAME ..."). Scripts, not links: a test that writes its own
// stand-in over one never touches the tool itself.
void install_tool_personas(const std::filesystem::path& root,
                           const std::filesystem::path& sim_tool);

}  // namespace kestrovan::platform::sim
