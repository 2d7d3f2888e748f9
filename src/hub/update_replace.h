// Accepting a downloaded installer and putting it in place of the installed program: the checks
// every download must pass, and the replacement through the platform layer, which writes the new
// file beside the old one, swaps them, starts the new program and watches it, and puts the old
// program back when anything goes wrong. Blocking (file copies, a process start, a 20 s watch).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrovan::hub {

// This program's version, from its own marker.
std::string marked_program_version();

// None when `bytes` may be installed: their SHA-256 is `sha256` exactly (lower-case hex), they
// begin with "MZ" and end with a server-URL trailer, they carry a version marker and that version
// is not older than `own_version`. Else the refusal.
std::optional<Error> check_update_installer(std::string_view bytes,
                                            std::string_view sha256,
                                            std::string_view own_version);

// Where the replacement puts the program: the whole-PC install folder for the whole-PC install,
// else the per-user one.
struct ReplaceTarget {
  std::filesystem::path program;  // ...\KestrovanAgent.exe
  bool machine = false;
};

// The signer check of a downloaded update, made on the saved file before it replaces the
// program: none when it may be installed, else the reason it may not.
using UpdateSignatureCheck =
    std::function<std::optional<std::string>(const std::filesystem::path& update,
                                             const std::filesystem::path& own_program)>;
// The check replace_after_update makes, installed by the program's main (the apps' signer
// check). Without one every update is refused.
void install_update_signature_check(UpdateSignatureCheck check);

// The install steps a replacement takes, installed by the program's main from the install code:
// putting the old program back, the lock service of the whole-PC install, and the per-user
// install's entries for a moved agent. A step not installed is skipped.
struct UpdateInstallSteps {
  // Puts the kept old program back at the target (or only takes the new one away when the old
  // one was not moved aside).
  std::function<std::optional<Error>(const std::filesystem::path& target,
                                     const std::filesystem::path& old_copy,
                                     bool moved)>
      swap_program_files;
  // Whether the lock service runs now.
  std::function<bool()> lock_service_running;
  // Stops the lock service without deleting it.
  std::function<std::optional<Error>()> stop_lock_service;
  // Registers and starts the lock service for the installed program.
  std::function<std::optional<Error>()> install_lock_service;
  // Installs and starts the service again when it had been running.
  std::function<void(bool was_running)> restore_lock_service;
  // The logon entry, Start-menu entry, Apps & features entry and firewall rule of the per-user
  // install written again for `program` started with "--server" `server`.
  std::function<void(const std::filesystem::path& program, const std::string& server)>
      refresh_user_install_entries;
  // The launcher put in the per-user folder.
  std::function<void(const std::filesystem::path& folder)> install_launcher;
  // Copies the running program to `target` in `folder`, the previous one kept until it is there.
  std::function<std::optional<Error>(const std::filesystem::path& source,
                                     const std::filesystem::path& target,
                                     const std::filesystem::path& folder)>
      copy_program;
};
void install_update_install_steps(UpdateInstallSteps steps);

// The setup log: folder\setup.log when `in_folder` and a folder is given, else `fallback`.
std::filesystem::path setup_log_path(bool in_folder,
                                     const std::optional<std::filesystem::path>& folder,
                                     const std::filesystem::path& fallback);

// Replaces the installed program with `bytes` and starts it with "--server" `server`; on
// success this process ends with exit code 0 and the call does not return. Throws Error when the
// replacement failed; the old program is then back in place.
void replace_after_update(std::string_view bytes, const std::string& server);
// The same with the target and the signer check given (tests, and the caller that already chose
// them). A refused update is removed again and the refusal thrown; nothing else changed.
void replace_after_update_at(const ReplaceTarget& target,
                             std::string_view bytes,
                             const std::string& server,
                             const UpdateSignatureCheck& check);

// An agent installed under the program's old file name (the per-user folder's Kestrovan.exe, now
// the launcher's name) moves to KestrovanAgent.exe: the running program is copied there, the
// logon entry names the new file, and the new file is started with "--server" `server` (and
// KESTROVAN_REPLACING, so that it waits for this one's lock); once it runs this process ends with
// exit code 0. Returns when there is nothing to move or the move failed (logged).
void move_agent_to_new_name(const std::string& server);

}  // namespace kestrovan::hub
