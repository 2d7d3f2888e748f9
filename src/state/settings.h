// The records of streamer.toml, the optional hand-written settings file, and their strict mapping
// from the parsed TOML tree.
//
// Every key is optional and takes the default below when absent; an unknown key, a value of the
// wrong kind or an unknown enumeration name refuses the whole file (nothing is applied in part).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "protocol/managed_config.h"
#include "state/toml_value.h"

namespace kestrovan::state {

// Which apps are closed when a viewer's session ends.
enum class CloseOnDisconnect : uint8_t { Never, Launched, Always };
// Whether an app's window is fitted to the viewer's screen: one type with the server's
// registered apps.
using protocol::ResizeRule;

std::string_view close_on_disconnect_name(
    CloseOnDisconnect value);  // "never", "launched", "always"

// One [[apps.list]] entry.
struct AppSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;
  std::optional<std::string> match_exe;
  std::optional<std::string> match_title;
  std::optional<uint64_t> launch_timeout_secs;
  ResizeRule resize = ResizeRule::Auto;
  // Not read from the file (always none there): the id of a server-registered app.
  std::optional<uint64_t> registered_id;

  bool operator==(const AppSpec&) const = default;
};

// The table [apps].
struct AppsSettings {
  CloseOnDisconnect close_on_disconnect = CloseOnDisconnect::Launched;
  uint64_t close_grace_secs = 5;
  uint64_t reconnect_wait_secs = 120;
  uint64_t launch_timeout_secs = 60;
  std::vector<AppSpec> list;

  bool operator==(const AppsSettings&) const = default;
};

// The table [clipboard].
struct ClipboardSettings {
  bool enabled = true;
  size_t max_bytes = 1048576;

  bool operator==(const ClipboardSettings&) const = default;
};

// The whole file.
struct Settings {
  AppsSettings apps;
  ClipboardSettings clipboard;

  bool operator==(const Settings&) const = default;
};

// The wait for an app's window: its own launch_timeout_secs, else the [apps] one.
inline uint64_t effective_launch_timeout(const AppSpec* app, const AppsSettings& apps) {
  return app && app->launch_timeout_secs ? *app->launch_timeout_secs : apps.launch_timeout_secs;
}

// Maps the root table of a parsed streamer.toml onto Settings. Table entries are visited in
// ascending key order, so of two faulty keys the one sorting first is reported. The error carries
// the span of the innermost value (or key) at fault and the key path from the root; the caller
// attaches the file text for rendering. Pure; keeps no state.
Result<Settings, toml::Error> de_settings_toml(const toml::Value& root);

}  // namespace kestrovan::state
