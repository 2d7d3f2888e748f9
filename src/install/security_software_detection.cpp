#include "install/security_software_detection.h"

#include <algorithm>
#include <unordered_set>

#include "base/ascii.h"
#include "core/process_snapshot.h"
#include "platform/security_software.h"

namespace kestrovan::install {

std::vector<std::string> security_programs_among(
    const std::vector<platform::ProcessEntry>& processes) {
  std::unordered_set<std::string> images;
  for (const auto& p : processes)
    images.insert(ascii_lower(p.name));
  std::vector<std::string> out;
  for (const auto& row : kSecurityPrograms) {
    if (!images.contains(std::string(row.image)))
      continue;
    if (std::find(out.begin(), out.end(), row.display) == out.end())
      out.emplace_back(row.display);
  }
  return out;
}

UdpBlockCauses detect_security_software(bool local_cause) {
  UdpBlockCauses causes;
  causes.firewall_block_rules = firewall_blocking_rules();
  causes.security_programs = security_programs_among(core::list_processes());
  causes.local_cause = local_cause;
  auto scan = platform::detect_security_software();
  for (auto& rule : scan.firewall_rules)
    causes.firewall_block_rules.push_back(BlockingRule{std::move(rule), false});
  for (auto& program : scan.security_programs) {
    if (std::find(causes.security_programs.begin(), causes.security_programs.end(), program) ==
        causes.security_programs.end())
      causes.security_programs.push_back(std::move(program));
  }
  return causes;
}

}  // namespace kestrovan::install
