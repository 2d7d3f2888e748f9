// The configuration records as a host's configuration reader meets them: members by their C++
// names, each one defaulted when absent, enumerations by member name, addresses as their text.
#include <fmt/format.h>

#include "access/block_records.h"
#include "access/security_config.h"
#include "protocol/json_map.h"

namespace kestrovan::access {

namespace json = protocol::json;

namespace {

using json::Presence;

constexpr std::string_view kLockScopeNames[] = {"Account", "AccountFrom"};
constexpr json::EnumSpec kLockScopeSpec{"enum LockScope", kLockScopeNames};
constexpr std::string_view kOperator2faNames[] = {"Off", "Optional", "Required"};
constexpr json::EnumSpec kOperator2faSpec{"enum Operator2fa", kOperator2faNames};

bool read_config_address(json::Source& s, void* out) {
  std::string text;
  if (!json::read_value(s, text))
    return false;
  auto ip = parse_address_text(text);
  if (!ip) {
    s.fail(fmt::format("invalid IP address syntax ({} bytes)", text.size()));
    return false;
  }
  *static_cast<IpAddress*>(out) = *ip;
  return true;
}

bool read_address_list(json::Source& s, std::vector<IpAddress>& list) {
  list.clear();  // the configured list takes the default's place
  return json::read_list(
      s, &list,
      [](void* v) -> void* { return &static_cast<std::vector<IpAddress>*>(v)->emplace_back(); },
      &read_config_address);
}

bool read_listed_ips(json::Source& s, void* config) {
  return read_address_list(s, static_cast<SecurityConfig*>(config)->listed_ips);
}

bool read_exempt_ips(json::Source& s, void* config) {
  return read_address_list(s, static_cast<SecurityConfig*>(config)->exempt_ips);
}

// null (or an absent audit path in the host's own terms) means no audit log.
bool read_audit_path(json::Source& s, void* config) {
  auto& path = static_cast<SecurityConfig*>(config)->audit_path;
  bool was_null = false;
  if (!s.take_null(was_null))
    return false;
  if (was_null) {
    path.reset();
    return true;
  }
  std::string text;
  if (!json::read_value(s, text))
    return false;
  path = std::filesystem::path(text);
  return true;
}

constexpr json::FieldSpec custom(std::string_view name, bool (*read)(json::Source&, void*)) {
  json::FieldSpec f;
  f.name = name;
  f.presence = Presence::Defaulted;
  f.array_tail = true;
  f.read = read;
  return f;
}

// Read only: the library never writes these records.
template <auto M>
constexpr json::FieldSpec member(std::string_view name) {
  return custom(name, &json::detail::read_member<M>);
}

constexpr json::FieldSpec kLoginFields[] = {
    member<&LoginRules::window_secs>("window_secs"),
    member<&LoginRules::account_block_secs>("account_block_secs"),
    member<&LoginRules::ip_block_secs>("ip_block_secs"),
    member<&LoginRules::account_failures>("account_failures"),
    member<&LoginRules::ip_failures>("ip_failures"),
    member<&LoginRules::spray_accounts>("spray_accounts"),
    member<&LoginRules::delay_base_ms>("delay_base_ms"),
    member<&LoginRules::delay_max_ms>("delay_max_ms"),
    member<&LoginRules::lock_scope>("lock_scope"),
};
constexpr json::RecordSpec kLoginSpec{"struct LoginRules", kLoginFields};

constexpr json::FieldSpec kTokenFields[] = {
    member<&TokenRules::block_secs>("block_secs"),
    member<&TokenRules::bad_tokens>("bad_tokens"),
};
constexpr json::RecordSpec kTokenSpec{"struct TokenRules", kTokenFields};

constexpr json::FieldSpec kAuthorizationFields[] = {
    member<&AuthorizationRules::block_secs>("block_secs"),
    member<&AuthorizationRules::denials>("denials"),
};
constexpr json::RecordSpec kAuthorizationSpec{"struct AuthorizationRules", kAuthorizationFields};

constexpr json::FieldSpec kRateFields[] = {
    member<&RateRules::block_secs>("block_secs"), member<&RateRules::per_second>("per_second"),
    member<&RateRules::burst>("burst"),           member<&RateRules::per_minute>("per_minute"),
    member<&RateRules::per_hour>("per_hour"),     member<&RateRules::extra_limit>("extra_limit"),
};
constexpr json::RecordSpec kRateSpec{"struct RateRules", kRateFields};

}  // namespace

bool read_value(json::Source& s, LockScope& out) {
  return json::read_enum(s, kLockScopeSpec, out);
}
bool read_value(json::Source& s, Operator2fa& out) {
  return json::read_enum(s, kOperator2faSpec, out);
}
bool read_value(json::Source& s, LoginRules& out) {
  return json::read_record(s, kLoginSpec, &out);
}
bool read_value(json::Source& s, TokenRules& out) {
  return json::read_record(s, kTokenSpec, &out);
}
bool read_value(json::Source& s, AuthorizationRules& out) {
  return json::read_record(s, kAuthorizationSpec, &out);
}
bool read_value(json::Source& s, RateRules& out) {
  return json::read_record(s, kRateSpec, &out);
}

namespace {

constexpr json::FieldSpec kConfigFields[] = {
    custom("audit_path", &read_audit_path),
    custom("listed_ips", &read_listed_ips),
    custom("exempt_ips", &read_exempt_ips),
    member<&SecurityConfig::extra_text_1>("extra_text_1"),
    member<&SecurityConfig::extra_text_2>("extra_text_2"),
    member<&SecurityConfig::login>("login"),
    member<&SecurityConfig::audit_max_mib>("audit_max_mib"),
    member<&SecurityConfig::max_block_secs>("max_block_secs"),
    member<&SecurityConfig::tokens>("tokens"),
    member<&SecurityConfig::authorization>("authorization"),
    member<&SecurityConfig::rate>("rate"),
    member<&SecurityConfig::extra_count>("extra_count"),
    member<&SecurityConfig::escalate_blocks>("escalate_blocks"),
    member<&SecurityConfig::operator_2fa>("operator_2fa"),
    member<&SecurityConfig::audit_keep>("audit_keep"),
};
constexpr json::RecordSpec kConfigSpec{"struct SecurityConfig", kConfigFields};

}  // namespace

bool read_value(json::Source& s, SecurityConfig& out) {
  return json::read_record(s, kConfigSpec, &out);
}

}  // namespace kestrovan::access
