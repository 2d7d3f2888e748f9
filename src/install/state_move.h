// The pairing and PIN files that move between the user's profile and the administrators' state
// folder (ProgramData\Kestrovan\<SID>) when the streamer starts from the administrators' logon
// task: the files that move with their privacy, their copy and the move back, the marker left
// beside the user's pairing file, the notices of a wrong start and the protected-state flag.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/ui_lang.h"
#include "hub/update_offer.h"
#include "state/pairing_now.h"
#include "state/streamer_config.h"

namespace kestrovan::install {

// One state file that moves: its path beside the pairing file, and whether it is written private
// (the atomic private writer with a restrictive access list) or plainly.
struct StateFileRow {
  std::string_view relative;
  bool is_private = true;
};
// In this order; the settings file (streamer.toml) is not among them.
inline constexpr StateFileRow kStateFileRows[] = {
    {"streamer.json", true},
    {"direct/pin.json", true},
    {"direct/pin_attempts.json", true},
    {"direct/pin_phones.json", true},
    {"direct/pin_reminded", false},
};
inline constexpr size_t kStateFileCount = std::size(kStateFileRows);

// The marker beside the user's pairing file that says where the pairing went.
inline constexpr char kElevatedMarkerName[] = "moved-to-elevated.txt";
std::filesystem::path elevated_marker_path(const std::filesystem::path& pairing_file);
std::string elevated_marker_text(const std::filesystem::path& folder);

// The pairing file itself, then the PIN files beside it.
std::vector<std::filesystem::path> state_file_paths(const std::filesystem::path& pairing_file);

// The pairing record in `text`: "parsing {}" when it does not decode, "the server in {}" when it
// names no valid server (`named` is the path in the messages).
Result<state::StreamerConfig, Error> read_pairing_text(std::string_view text,
                                                       const std::filesystem::path& named);

// Copies the rows whose source exists; with `keep_target_pins` an existing PIN target is kept
// (`pins_left`, when given, is then set for a source left uncopied). A failed write removes what
// this copy wrote.
Result<void, Error> copy_state_files(const std::vector<std::filesystem::path>& sources,
                                     const std::vector<std::filesystem::path>& targets,
                                     bool keep_target_pins,
                                     bool* pins_left = nullptr);

struct PairingMoveBack {
  std::optional<state::StreamerConfig> moved;  // the pairing moved back
  bool kept_existing = false;                  // the profile held a pairing, which was kept
  // PIN files of the administrators' folder stay there: the profile has its own.
  bool pins_left = false;
};
// Copies the administrators' pairing and PIN files back beside `pairing_file` (PIN files the
// profile already has are kept) and removes the marker. The administrators' copies stay.
Result<PairingMoveBack, Error> move_pairing_back(const std::filesystem::path& folder,
                                                 const std::filesystem::path& pairing_file);
// A missing marker is no error.
Result<void, Error> remove_elevated_marker(const std::filesystem::path& pairing_file);

using hub::protected_state_active;
using hub::set_protected_state_active;
using state::pairing_status_is_valid;

// The notice of a copy started from the profile while the streamer runs from the
// administrators' logon task, in the UI language.
std::string elevated_elsewhere_notice(const std::filesystem::path& folder);
std::string elevated_elsewhere_notice(const std::filesystem::path& folder, core::UiLang lang);
// The notice of a start with administrator rights without that task, in the UI language.
std::string run_as_admin_refused_notice();
std::string run_as_admin_refused_notice(core::UiLang lang);

// base\Kestrovan\name.
std::filesystem::path product_file_path(const std::filesystem::path& base, std::string_view name);

}  // namespace kestrovan::install
