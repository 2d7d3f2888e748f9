// The tokens family: what a process's access token says about who it runs as.
#pragma once

#include <cstdint>
#include <string>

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
  bool operator==(const TokenFacts&) const = default;
};

class Tokens {
 public:
  virtual ~Tokens() = default;
  // The token facts of a process; 87 for no such process, 5 when it cannot be opened.
  virtual Outcome<TokenFacts> facts(uint32_t pid) = 0;
  // The facts of this process's own token.
  virtual Outcome<TokenFacts> self_facts() = 0;
};

}  // namespace kestrovan::platform
