// The `list-apps` command: the windows that can be streamed, labelled with the configured apps,
// and the configured apps that have no window.
#pragma once

#include <string>

#include "protocol/hub_messages.h"
#include "state/config_paths.h"

namespace kestrovan::apps {

// "0x" + at least eight hex digits, two spaces, the first text in 24 columns, two spaces, the
// second in 40, one space, then "not running" for an app without a window. Longer texts are kept.
std::string list_apps_line(const protocol::AppInfo& entry);

// Reads the settings file (its error ends the command), applies the kept managed.json's apps
// when it reads, and lists the open windows; the lines, each ended by "\n".
std::string list_apps_text(const state::ConfigPaths& paths);

}  // namespace kestrovan::apps
