// The process's rights as setup and uninstall see them, the ProgramData folder, folders made
// with the access lists the program gives its state, the judgement of an existing list, and the
// removal of a folder that only an administrator may remove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/process_start.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"
#include "state/state_folder_access.h"

namespace kestrovan::install {

// Limited: an administrator whose process runs with the filtered token (a UAC prompt can raise
// it); Full: the process runs elevated; Standard: no administrator, or the token could not be
// read; System: LocalSystem.
enum class ElevationState : uint8_t { Limited = 0, Full = 1, Standard = 2, System = 3 };

ElevationState elevation_state();

using apps::process_is_elevated;
using apps::process_is_elevated_cached;

// The ProgramData folder: the error "finding ProgramData" over the system's, or "ProgramData's
// path is not text".
Result<std::filesystem::path, Error> program_data_dir();

// The access lists the program gives its state folders and files, as SDDL ("{}" the user's SID
// text).
inline constexpr char kKestrovanDataSddl[] =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)";
inline constexpr char kUserStateFolderSddl[] =
    "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;{})";
inline constexpr char kAdminsStateFileSddl[] = "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;{})";
inline constexpr char kUserStateFileSddl[] = "D:P(A;;FA;;;{})(A;;FA;;;SY)";
// A template above with the user's SID text in its place.
std::string sddl_for_user(std::string_view sddl_template, std::string_view user_sid);

// The access kind that stands for one of the four lists on this build; the error "the access
// list {} is not one of the program's" for any other text (or a malformed SID in it).
Result<platform::AccessKind, Error> access_kind_of_sddl(std::string_view sddl);

// Creates the folder (its parent must exist) with the list given as SDDL. An existing folder is
// kept as it is. Throws Error "building the access list" or "creating {} (it takes an
// administrator)" over the system's error.
void create_dir_with_acl(const std::filesystem::path& folder, std::string_view sddl);

using state::kWriteRights;
using state::untrusted_acl_reason;

// Removes the folder, and its parent when that is left empty, through cmd.exe run as an
// administrator (60 s). A folder whose text holds '"', '%', '&' or '^' is never handed to
// cmd.exe. True when the folder is gone afterwards; the log tells why it stays.
bool remove_dir_elevated(const std::filesystem::path& folder);

}  // namespace kestrovan::install
