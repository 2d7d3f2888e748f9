// The security software family of this build. The simulated machine keeps its own table in
// security.json under the machine root ({"firewall_rules": [...], "security_programs": [...]});
// without that file the machine's real firewall is read: the nftables rules that drop UDP, from
// `nft -j list ruleset` (none when nft is missing or may not read the rules), and no programs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security_software.h"

namespace kestrovan::platform::sim {

inline constexpr char kSecurityTableFile[] = "security.json";

std::unique_ptr<SecuritySoftware> make_host_security_software(std::filesystem::path root);

// The rules of an `nft -j list ruleset` output that drop or reject UDP: a rule whose verdict is
// drop or reject and that matches UDP or no transport protocol at all, as "nftables {family}
// {table} {chain} handle {n}" with its comment in brackets. Empty for unreadable output.
std::vector<std::string> nft_udp_drop_rules(std::string_view json);

// The table file's scan; none when the file is missing or unreadable.
std::optional<SecurityScan> read_security_table(const std::filesystem::path& root);

}  // namespace kestrovan::platform::sim
