// Removal of the old direct login: earlier versions let a phone sign in to the PC directly and
// kept accounts, password hashes, a certificate, keys, a block list and a sessions file in the
// state folder. Every `run` start takes away what is left of it: the files, the audit log's
// direct sign-in lines, and the old keys of managed.json. Once all is gone a start logs nothing.
#pragma once

#include <filesystem>

namespace kestrovan::hub {

// `state_folder` holds streamer.json; "direct" below it the PIN files and the audit log. Never
// fails: every failure is a warning, and the thing stays for the next start.
void remove_direct_login(const std::filesystem::path& state_folder);

// Deletes `path`; true when it was deleted. A failure (other than a missing file) is the warning
// "could not remove {}: {}".
bool remove_leftover_file(const std::filesystem::path& path);

}  // namespace kestrovan::hub
