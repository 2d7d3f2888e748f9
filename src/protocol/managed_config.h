// ManagedConfig: the settings the server keeps for this PC (the `config` of a `managed` message and
// the content of managed.json), with PcPolicy, RegisteredApp and the CloseRule, BusyRule and
// ResizeRule enumerations. A reading always yields a complete value: absent members take their
// defaults, never an earlier configuration's values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_read.h"
#include "protocol/window_records.h"

namespace kestrovan::protocol {

enum class CloseRule : uint8_t { Never, Launched, Always };
enum class BusyRule : uint8_t { Takeover, Reject };
// Whether window control may resize an app's window to the viewer (also used by the settings file).
enum class ResizeRule : uint8_t { Auto, Never };

std::string_view close_rule_name(CloseRule value);
std::string_view busy_rule_name(BusyRule value);
std::string_view resize_rule_name(ResizeRule value);

struct PcPolicy {
  CloseRule close_on_disconnect = CloseRule::Launched;
  uint64_t close_grace_secs = 5;
  uint64_t reconnect_wait_secs = 120;
  BusyRule when_busy = BusyRule::Takeover;
  bool clipboard = true;
  std::optional<uint16_t> fixed_udp_port;
  friend bool operator==(const PcPolicy&, const PcPolicy&) = default;
};

struct RegisteredApp {
  int64_t id = 0;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> match_exe;    // written as null when none
  std::optional<std::string> match_title;  // written as null when none
  std::optional<std::string> icon_sha256;
  std::optional<uint32_t> launch_timeout_secs;
  ResizeRule resize = ResizeRule::Auto;  // written only when Never
  friend bool operator==(const RegisteredApp&, const RegisteredApp&) = default;
};

struct ManagedConfig {
  std::vector<RegisteredApp> apps;
  PcPolicy policy;
  bool open_windows = false;
  bool session_stats = false;
  std::optional<std::string> owner;
  bool suspended = false;
  std::vector<WindowRule> window_rules;
  std::vector<WindowHint> window_hints;
  bool window_votes = false;
  friend bool operator==(const ManagedConfig&, const ManagedConfig&) = default;
};

bool read_value(json::Source& s, CloseRule& out);
bool read_value(json::Source& s, BusyRule& out);
bool read_value(json::Source& s, ResizeRule& out);
void write_value(json::JsonWriter& w, CloseRule value);
void write_value(json::JsonWriter& w, BusyRule value);
void write_value(json::JsonWriter& w, ResizeRule value);
bool read_value(json::Source& s, PcPolicy& out);
void write_value(json::JsonWriter& w, const PcPolicy& value);
bool read_value(json::Source& s, RegisteredApp& out);
void write_value(json::JsonWriter& w, const RegisteredApp& value);
bool read_value(json::Source& s, ManagedConfig& out);
void write_value(json::JsonWriter& w, const ManagedConfig& value);

// managed.json: the whole text is one ManagedConfig (only whitespace may follow).
json::ReadResult<ManagedConfig> de_managed_config(std::string_view text);
// The indented text of managed.json (two-space indent, no final line break). Leaves out
// `session_stats`, `suspended` and `window_votes` when false, `owner` when none, `window_rules`
// and `window_hints` when empty.
std::string encode_managed_config_pretty(const ManagedConfig& config);
// The policy as one compact object (the diagnostics report's "policy: " line).
std::string encode_pc_policy(const PcPolicy& policy);

}  // namespace kestrovan::protocol
