// SecurityConfig: the one configuration record of the security library, with every default, and
// the two address-list queries over it.
//
// The host builds one record (default_security_config or its own configuration source) and hands
// it by value to the security object, which never changes it. Durations are whole seconds unless
// the name ends in _ms or _mib; thresholds are counts in which 0 switches the rule off. No field
// is range-checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "access/audit_events.h"

namespace kestrovan::protocol::json {
class Source;
}

namespace kestrovan::access {

// What the "login_account" rule blocks. The rule tests for AccountFrom (1); every other byte acts
// as Account.
enum class LockScope : uint8_t {
  Account = 0,      // the account from every address
  AccountFrom = 1,  // the account from the address the failures came from
};

// Carried for the host; the library stores and copies it and never branches on it.
enum class Operator2fa : uint8_t { Off = 0, Optional = 1, Required = 2 };

struct LoginRules {
  uint64_t window_secs = 600;  // also the window of "bad_token" and "authz"
  uint64_t account_block_secs = 900;
  uint64_t ip_block_secs = 3600;  // "login_spray" and "login_ip"
  uint32_t account_failures = 5;
  uint32_t ip_failures = 20;
  uint32_t spray_accounts = 5;
  uint32_t delay_base_ms = 200;
  uint32_t delay_max_ms = 2000;
  LockScope lock_scope = LockScope::AccountFrom;
};

struct TokenRules {
  uint64_t block_secs = 3600;
  uint32_t bad_tokens = 5;
};

struct AuthorizationRules {
  uint64_t block_secs = 3600;
  uint32_t denials = 3;
};

struct RateRules {
  uint64_t block_secs = 600;
  uint32_t per_second = 20;
  uint32_t burst = 200;  // the capacity used is max(burst, per_second)
  uint32_t per_minute = 10;
  uint32_t per_hour = 20;
  uint32_t extra_limit = 10000;  // carried for the host
};

struct SecurityConfig {
  // Absent: no audit log at all.
  std::optional<std::filesystem::path> audit_path = std::filesystem::path("./data/audit.log");
  std::vector<IpAddress> listed_ips;  // read only by is_listed_ip
  std::vector<IpAddress> exempt_ips = {boost::asio::ip::make_address_v4("127.0.0.1")};
  std::optional<std::string> extra_text_1;  // carried for the host
  std::optional<std::string> extra_text_2;  // carried for the host
  LoginRules login;
  uint64_t audit_max_mib = 10;  // the audit log's limit is max(1, this) MiB
  uint64_t max_block_secs = 86400;
  TokenRules tokens;
  AuthorizationRules authorization;
  RateRules rate;
  uint32_t extra_count = 90;  // carried for the host
  bool escalate_blocks = true;
  Operator2fa operator_2fa = Operator2fa::Required;
  uint8_t audit_keep = 5;
};

SecurityConfig default_security_config();

// Whether the address matches an entry of exempt_ips. Both sides are compared in canonical form
// (an IPv4-mapped IPv6 address is its IPv4 address); an IPv6 entry exempts its whole /64.
bool is_exempt_ip(const SecurityConfig& config, const IpAddress& ip);
// Whether the address matches an entry of listed_ips, all 16 bytes of an IPv6 address compared.
bool is_listed_ip(const SecurityConfig& config, const IpAddress& ip);

// The records as the host's configuration reader reads them (protocol/json_read.h): members by
// their names above, every one keeping its default when absent, enumerations by member name
// ("Account", "AccountFrom"; "Off", "Optional", "Required"), addresses as their standard text, a
// null audit_path as no audit log. A configured address list replaces the default one. Errors
// name the record: "struct SecurityConfig", "struct LoginRules", "struct TokenRules",
// "struct AuthorizationRules", "struct RateRules", "enum LockScope", "enum Operator2fa".
bool read_value(protocol::json::Source& s, SecurityConfig& out);
bool read_value(protocol::json::Source& s, LoginRules& out);
bool read_value(protocol::json::Source& s, TokenRules& out);
bool read_value(protocol::json::Source& s, AuthorizationRules& out);
bool read_value(protocol::json::Source& s, RateRules& out);
bool read_value(protocol::json::Source& s, LockScope& out);
bool read_value(protocol::json::Source& s, Operator2fa& out);

}  // namespace kestrovan::access
