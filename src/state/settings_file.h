// streamer.toml on disk: loading with the checks that follow the mapping, and the template that
// `example-settings` prints.
#pragma once

#include <filesystem>
#include <string>

#include "state/settings.h"

namespace kestrovan::state {

// Reads the settings file at `path` (through the platform files family). A missing file gives
// every default. Throws Error: "reading {path}" for any other read failure (invalid UTF-8
// included), "parsing {path}" over the rendered TOML error, or the message of the first failed
// check alone ("[[apps.list]] needs a name", ...).
Settings load_settings_file(const std::filesystem::path& path);

// The checks made after mapping, in order; the message of the first that fails, or empty.
std::string check_settings(const Settings& settings);

// A commented template of streamer.toml whose active lines are exactly the defaults.
std::string example_settings_text();

}  // namespace kestrovan::state
