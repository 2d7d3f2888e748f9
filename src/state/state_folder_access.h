// Access lists of the state files and of the administrators' protected state folder, and the check
// that a folder and everything in it can be changed by administrators only.
//
// The lists are the program's four security descriptors; on this build platform::AccessKind
// stands for them (files.h): a state file inside ProgramData\Kestrovan AdminsUserReads ("O:BAD:P
// (A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;{user})"), elsewhere UserOnly ("D:P(A;;FA;;;{user})
// (A;;FA;;;SY)"); the Kestrovan folder AdminsUsersRead; a protected state folder AdminsUserReads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"

namespace kestrovan::state {

// Every right that changes an object: write data or add file, append or add subfolder, write
// extended attributes, delete child, write attributes, delete, write DAC, write owner, maximum
// allowed, generic all, generic write.
inline constexpr uint32_t kWriteRights = 0x520d0156;

// The first reason why `summary` lets others than SYSTEM and Administrators change the object, or
// none: an untrusted owner, a null list, an entry of an unchecked kind, an allowed entry with write
// rights for an identifier that may not hold them. Denied entries are passed over.
std::optional<std::string> untrusted_acl_reason(const platform::AccessSummary& summary);

// Throws Error: "restricting {} to {}" ("administrators" or "this user") over the system's error.
void set_file_acl_admins_and_user(const std::filesystem::path& path);
// Throws Error "replacing {to} with {from}" over the system's error.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file (a missing one is fine; else "removing {}"), then its folder if that is empty.
void remove_file_if_exists(const std::filesystem::path& path);
// Makes Administrators the owner of what this process creates; takes running as administrator
// (Error "making Administrators the owner of new files (this takes running as administrator)").
void make_admins_default_owner();

// One object: not a link, and untrusted_acl_reason() finds nothing. Throws Error "reading {}",
// "{} is a link (a reparse point); ...", "reading the access list of {}", or "{} may be changed by
// others than administrators: {reason}".
void check_admin_only(const std::filesystem::path& path);
// Every entry below `folder`, at any depth (links are not followed).
void check_admin_only_tree(const std::filesystem::path& folder);
// Creates the Kestrovan folder and the protected folder where missing, with their lists, then
// checks both and everything below.
void secure_state_folder(const std::filesystem::path& folder);
// The checks of secure_state_folder without creating anything.
void verify_state_folder_access(const std::filesystem::path& folder);

}  // namespace kestrovan::state
