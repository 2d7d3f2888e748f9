// The `pin` subcommand: sets, changes and turns off the PC's PIN, shows its state, lists the
// remembered phones and forgets them, on the same files as a running streamer (which picks the
// changes up at its next read). Prints to standard output, in English except the two prompts.
// A PIN never reaches standard output, a log line, an error text or the audit log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/cli.h"
#include "pin/pin_state.h"

namespace kestrovan::pin {

// The PIN folder of the `streamer.json` in use: "direct" beside it, or beside the streamer.json of
// the folder its move marker names when it was moved to the administrators' folder.
std::filesystem::path pin_command_folder(const std::filesystem::path& pairing_file);

// Runs one action; throws Error (the process ends with it, exit code 1).
void run_pin_command(const std::filesystem::path& pairing_file, const core::PinCommand& command);

// The text `status` prints for a PinStatus: "key: value" lines.
std::string pin_status_text(const PinStatus& status);
// The line `pin set --stdin` reads, without the carriage returns and line feeds at its end.
std::string pin_from_stdin_line(std::string line);

}  // namespace kestrovan::pin
