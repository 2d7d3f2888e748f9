// Small pure functions the subsystems share: the US-keyboard virtual key of a scan code, the
// viewport's scale factor, help-page addresses, the size of a small PNG, and a few lookups. The
// viewport size class lives beside the session statistics (session_stats.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/hub_messages.h"
#include "protocol/session_stats.h"
#include "protocol/viewport.h"

namespace kestrovan::protocol {

// The Windows virtual key of a set-1 scan code on a US keyboard: plain codes up to 0xFF and
// 0xE0-prefixed (extended) codes 0xE0xx; none for a code the table does not name.
std::optional<uint16_t> us_keyboard_key_for_scan_code(uint16_t scan);

// scale_pct / 100, clamped to 0.25..4.0.
double viewport_scale_factor(const Viewport& viewport);

// server (trailing "/" removed) + "/help/" + lang + "#" + section; nothing is escaped.
std::string help_page_url(std::string_view server, std::string_view lang, std::string_view section);

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PngSize&, const PngSize&) = default;
};

// Width and height of a PNG of 8..65,536 bytes with the PNG signature and an IHDR chunk first,
// each side 1..256; none otherwise (no chunk length or checksum is examined).
std::optional<PngSize> small_png_size(std::span<const uint8_t> bytes);

// Apps grouped by their `entry` (else their `id`), groups in first-seen order.
std::vector<std::vector<const AppInfo*>> group_apps_by_entry(std::span<const AppInfo> apps);

std::optional<ConnectionKind> connection_kind_from_name(std::string_view name);

// A duration in seconds that the server sent (close_grace_secs, reconnect_wait_secs,
// launch_timeout_secs and the like), clamped to 100 years so that adding it to any clock's time
// point cannot overflow; the wire form leaves these values unbounded.
inline constexpr uint64_t kServerSecondsMax = 100ull * 365 * 24 * 3600;
std::chrono::seconds server_seconds(uint64_t secs);

// "pc locked", or "pc locked: " followed by detail.
bool is_pc_locked_reason(std::string_view reason);

}  // namespace kestrovan::protocol
