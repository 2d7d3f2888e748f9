#include "protocol/managed_config.h"

#include "protocol/json_map.h"

namespace kestrovan::protocol {

namespace {

using json::Omit;
using json::Presence;

constexpr std::string_view kCloseRuleNames[] = {"never", "launched", "always"};
constexpr json::EnumSpec kCloseRule{"enum CloseRule", kCloseRuleNames};
constexpr std::string_view kBusyRuleNames[] = {"takeover", "reject"};
constexpr json::EnumSpec kBusyRule{"enum BusyRule", kBusyRuleNames};
constexpr std::string_view kResizeRuleNames[] = {"auto", "never"};
constexpr json::EnumSpec kResizeRule{"enum ResizeRule", kResizeRuleNames};

constexpr json::FieldSpec kPolicyFields[] = {
    json::field<&PcPolicy::close_on_disconnect>("close_on_disconnect", Presence::Defaulted),
    json::field<&PcPolicy::close_grace_secs>("close_grace_secs", Presence::Defaulted),
    json::field<&PcPolicy::reconnect_wait_secs>("reconnect_wait_secs", Presence::Defaulted),
    json::field<&PcPolicy::when_busy>("when_busy", Presence::Defaulted),
    json::field<&PcPolicy::clipboard>("clipboard", Presence::Defaulted),
    json::field<&PcPolicy::fixed_udp_port, Omit::IfNone>("fixed_udp_port", Presence::Optional,
                                                          true),
};
constexpr json::RecordSpec kPolicy{"struct PcPolicy", kPolicyFields};

bool resize_is_auto(const void* app) {
  return static_cast<const RegisteredApp*>(app)->resize == ResizeRule::Auto;
}

constexpr json::FieldSpec kAppFields[] = {
    json::field<&RegisteredApp::id>("id"),
    json::field<&RegisteredApp::name>("name"),
    json::field<&RegisteredApp::command>("command"),
    json::field<&RegisteredApp::args>("args", Presence::Defaulted),
    json::field<&RegisteredApp::match_exe>("match_exe", Presence::Optional, true),
    json::field<&RegisteredApp::match_title>("match_title", Presence::Optional, true),
    json::field<&RegisteredApp::icon_sha256, Omit::IfNone>("icon_sha256", Presence::Optional,
                                                            true),
    json::field<&RegisteredApp::launch_timeout_secs, Omit::IfNone>("launch_timeout_secs",
                                                                    Presence::Optional, true),
    [] {
      auto f = json::field<&RegisteredApp::resize>("resize", Presence::Defaulted);
      f.omit = &resize_is_auto;
      return f;
    }(),
};
constexpr json::RecordSpec kApp{"struct RegisteredApp", kAppFields};

constexpr json::FieldSpec kConfigFields[] = {
    json::field<&ManagedConfig::apps>("apps"),
    json::field<&ManagedConfig::policy>("policy"),
    json::field<&ManagedConfig::open_windows>("open_windows", Presence::Defaulted),
    json::field<&ManagedConfig::session_stats, Omit::IfFalse>("session_stats",
                                                              Presence::Defaulted),
    json::field<&ManagedConfig::owner, Omit::IfNone>("owner", Presence::Optional, true),
    json::field<&ManagedConfig::suspended, Omit::IfFalse>("suspended", Presence::Defaulted),
    json::field<&ManagedConfig::window_rules, Omit::IfEmpty>("window_rules", Presence::Defaulted),
    json::field<&ManagedConfig::window_hints, Omit::IfEmpty>("window_hints", Presence::Defaulted),
    json::field<&ManagedConfig::window_votes, Omit::IfFalse>("window_votes", Presence::Defaulted),
};
constexpr json::RecordSpec kConfig{"struct ManagedConfig", kConfigFields};

}  // namespace

std::string_view close_rule_name(CloseRule v) { return kCloseRuleNames[static_cast<size_t>(v)]; }
std::string_view busy_rule_name(BusyRule v) { return kBusyRuleNames[static_cast<size_t>(v)]; }
std::string_view resize_rule_name(ResizeRule v) {
  return kResizeRuleNames[static_cast<size_t>(v)];
}

bool read_value(json::Source& s, CloseRule& out) { return json::read_enum(s, kCloseRule, out); }
bool read_value(json::Source& s, BusyRule& out) { return json::read_enum(s, kBusyRule, out); }
bool read_value(json::Source& s, ResizeRule& out) { return json::read_enum(s, kResizeRule, out); }
void write_value(json::JsonWriter& w, CloseRule v) { json::write_enum(w, kCloseRule, v); }
void write_value(json::JsonWriter& w, BusyRule v) { json::write_enum(w, kBusyRule, v); }
void write_value(json::JsonWriter& w, ResizeRule v) { json::write_enum(w, kResizeRule, v); }

bool read_value(json::Source& s, PcPolicy& out) { return json::read_record(s, kPolicy, &out); }
void write_value(json::JsonWriter& w, const PcPolicy& v) { json::write_record(w, kPolicy, &v); }
bool read_value(json::Source& s, RegisteredApp& out) { return json::read_record(s, kApp, &out); }
void write_value(json::JsonWriter& w, const RegisteredApp& v) { json::write_record(w, kApp, &v); }
bool read_value(json::Source& s, ManagedConfig& out) {
  return json::read_record(s, kConfig, &out);
}
void write_value(json::JsonWriter& w, const ManagedConfig& v) {
  json::write_record(w, kConfig, &v);
}

json::ReadResult<ManagedConfig> de_managed_config(std::string_view text) {
  return json::read_text_as<ManagedConfig>(text);
}

std::string encode_managed_config_pretty(const ManagedConfig& config) {
  return json::write_text(config, json::JsonWriter::Style::Pretty);
}

std::string encode_pc_policy(const PcPolicy& policy) { return json::write_text(policy); }

}  // namespace kestrovan::protocol
