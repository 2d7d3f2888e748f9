// managed.json: the server's last configuration for this PC, kept so that the next start can
// apply it before the hub sends a fresh one.
#pragma once

#include <filesystem>
#include <optional>

#include "protocol/managed_config.h"

namespace kestrovan::state {

// Writes the indented record with the private writer; throws Error under "keeping the server's
// settings in {}".
void save_managed_settings(const std::filesystem::path& path,
                           const protocol::ManagedConfig& config);
// The kept configuration, or none: a missing or unreadable file silently, a text that does not
// read with the warning "ignoring {path}: {reader's message}". Never fails.
std::optional<protocol::ManagedConfig> load_managed_config(const std::filesystem::path& path);

}  // namespace kestrovan::state
