// The firewall family: Windows Firewall's rules as its COM policy (NetFwPolicy2) gives them,
// for the search of rules that block the program and the fix that turns them off. Adding and
// deleting the program's own rule goes through the netsh tool, not through this family.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/outcome.h"

namespace kestrovan::platform {

namespace win {
inline constexpr int32_t kFwActionBlock = 0;  // NET_FW_ACTION_BLOCK
inline constexpr int32_t kFwActionAllow = 1;  // NET_FW_ACTION_ALLOW
inline constexpr int32_t kFwDirIn = 1;        // NET_FW_RULE_DIR_IN
inline constexpr int32_t kFwDirOut = 2;       // NET_FW_RULE_DIR_OUT
}  // namespace win

// One rule of the policy's collection. Each property is none when reading it failed.
struct FirewallRule {
  uint32_t id = 0;  // its place in the collection, for set_enabled
  std::optional<std::string> name;
  std::optional<int32_t> action;  // win::kFwAction*
  std::optional<bool> enabled;
  std::optional<std::string> application;  // ApplicationName as written (may hold %VAR%)
  std::optional<int32_t> direction;        // win::kFwDir*
};

class FirewallPolicy {
 public:
  virtual ~FirewallPolicy() = default;
  // INetFwPolicy2::get_Rules and the walk of its enumerator.
  virtual Outcome<std::vector<FirewallRule>> rules() = 0;
  // INetFwRule::put_Enabled of the rule `rule.id` of the last rules() answer; 5 for a caller
  // that is not an administrator.
  virtual Outcome<> set_enabled(const FirewallRule& rule, bool enabled) = 0;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // CoCreateInstance of NetFwPolicy2.
  virtual Outcome<std::unique_ptr<FirewallPolicy>> policy() = 0;
};

// The process's implementation, installed with the host services or by a test; CHECKs that one
// is installed. Installing replaces the one before.
Firewall& firewall();
void install_firewall(std::unique_ptr<Firewall> firewall);

}  // namespace kestrovan::platform
