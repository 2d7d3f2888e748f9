// The security software family: what on this machine may hold the program's UDP back, for the
// verdict of a session that cannot connect. The firewall rules that block this program (as
// texts) and the security programs found running (their names). Blocking; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace kestrovan::platform {

struct SecurityScan {
  std::vector<std::string> firewall_rules;
  std::vector<std::string> security_programs;
  bool operator==(const SecurityScan&) const = default;
};

class SecuritySoftware {
 public:
  virtual ~SecuritySoftware() = default;
  // Never fails: what cannot be read is left out.
  virtual SecurityScan scan() = 0;
};

// security_software().scan() of the installed services.
SecurityScan detect_security_software();

}  // namespace kestrovan::platform
