// Whether the programs of an app start ask for administrator rights: the compatibility layers
// that the user or the machine set for a program (AppCompatFlags\Layers), and its manifest.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/run_level_readers.h"

namespace kestrovan::apps {

struct ProgramRunLevel {
  state::CompatRunLevel compat = state::CompatRunLevel::Unset;
  std::optional<state::RequestedExecutionLevel> manifest;
  bool operator==(const ProgramRunLevel&) const = default;
};

// The layers text of a program path: " " + the user's value, then " " + the machine's (each
// only when it is a REG_SZ of at most 2048 bytes).
std::string compat_layers_text(std::string_view full_path);

// For the program being launched (its full path), then for each further program command
// (expanded and resolved; Unset and none when it cannot be found): both answers, in order.
std::vector<ProgramRunLevel> app_run_level_from_compat_layers(
    std::string_view full_path,
    std::span<const std::string> further_commands);

}  // namespace kestrovan::apps
