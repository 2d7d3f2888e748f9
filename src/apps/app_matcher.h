// Which configured app a window belongs to: app ids, the app key of a command, and the matcher
// that every part of the apps subsystem uses to tell whether a window is a configured app's.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/hub_messages.h"
#include "state/settings.h"

namespace kestrovan::apps {

// Bit 62 marks an app id; a value without it is a window id (the window handle's value).
inline constexpr uint64_t kAppIdBit = uint64_t{1} << 62;
constexpr bool is_app_id(uint64_t value) {
  return (value & kAppIdBit) != 0;
}

// FNV-1a 64 over the UTF-8 of the name lower-cased (full Unicode), bit 63 cleared, bit 62 set:
// names that differ only in case share one id.
uint64_t app_id(std::string_view name);

// The last component of a command after its last "\" or "/", trimmed of white space, then of
// double quotes, lower-cased: the key by which window rules and hints name an app.
std::string app_key(std::string_view command);

// Whether the window (an open-window entry: title, exe) belongs to the app by its match_title and
// match_exe, or by its command's program name when it has neither. A Store app started through
// the Apps folder with neither matches no window by name.
bool app_spec_matches_window(const state::AppSpec& app, const protocol::AppInfo& window);

// The first app with a match_title that takes the window, else the first that takes it.
std::optional<size_t> best_app_for_window(std::span<const state::AppSpec> apps,
                                          const protocol::AppInfo& window);
// The same among the apps that `accepts` lets take the window.
std::optional<size_t> best_app_for_window(
    std::span<const state::AppSpec> apps,
    const protocol::AppInfo& window,
    const std::function<bool(const state::AppSpec&)>& accepts);

// Whether an app without match_title must leave the window to a titled app of the list that
// takes it.
bool titled_app_takes_window(std::span<const state::AppSpec> apps,
                             const state::AppSpec& app,
                             const protocol::AppInfo& window);

}  // namespace kestrovan::apps
