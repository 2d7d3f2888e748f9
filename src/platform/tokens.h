// The tokens family: what a process's access token says about who it runs as.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/outcome.h"

namespace kestrovan::platform {

// TOKEN_ELEVATION_TYPE: default (UAC off or a standard user), full (elevated), limited (an
// administrator running with the filtered token).
enum class Elevation { Default, Full, Limited };

struct TokenFacts {
  std::string user_sid;
  uint32_t session = 0;
  Elevation elevation = Elevation::Default;
  bool admin_member = false;  // member of Administrators (possibly deny-only while limited)
  bool local_system = false;
  bool ui_access = false;  // TokenUIAccess: input may reach windows of higher integrity
  bool operator==(const TokenFacts&) const = default;
};

namespace win {
// ERROR_NONE_MAPPED: no account of that name.
inline constexpr int32_t kNoneMapped = 1332;
// ERROR_NOT_ALL_ASSIGNED: AdjustTokenPrivileges succeeded but the token does not hold it.
inline constexpr int32_t kNotAllAssigned = 1300;
}  // namespace win

// A privilege enabled on this process's token; the destructor writes its previous state back.
class PrivilegeGuard {
 public:
  virtual ~PrivilegeGuard() = default;
};

class Tokens {
 public:
  virtual ~Tokens() = default;
  // The token facts of a process; 87 for no such process, 5 when it cannot be opened.
  virtual Outcome<TokenFacts> facts(uint32_t pid) = 0;
  // The facts of this process's own token.
  virtual Outcome<TokenFacts> self_facts() = 0;
  // LookupAccountNameW on the local system: the SID text of the account `name` ("kv-user",
  // "PC\\kv-user", "SYSTEM"); 1332 when no account has that name.
  virtual Outcome<std::string> lookup_account(std::string_view name) {
    (void)name;
    return sys_error(win::kNoneMapped,
                     "No mapping between account names and security IDs was done.");
  }
  // Enables the named privilege ("SeTcbPrivilege") on this process's token: 1300 when the token
  // does not hold it. Not every implementation holds privileges: 1300 by default.
  virtual Outcome<std::unique_ptr<PrivilegeGuard>> enable_privilege(std::string_view name) {
    (void)name;
    return sys_error(win::kNotAllAssigned,
                     "Not all privileges or groups referenced are assigned to the caller.");
  }
};

}  // namespace kestrovan::platform
