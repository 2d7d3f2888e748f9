// The private writer of state files: the content goes to a new temporary sibling that gets its
// restrictive access list before any byte is written, is flushed to the disk and then moved over
// the target in one step, so the target is always either the old or the new whole file.
//
// Concurrent writers of one target (threads or processes) are serialised by an exclusive lock on
// "<target>.lock", waited for on the platform clock. Under the lock each write uses its own
// temporary name ("<temp>.<pid>.<n>", where <temp> is the target's temporary name such as
// pin.json.tmp): on Linux a fixed name would let a second writer unlink the first one's open
// temporary file and have its own half-written file moved over the target. Leftover temporary
// files of writers that died are removed under the lock before a write.
//
// Throws Error with the contexts "creating {}" (the parent folder, or the temporary file) and
// "writing {}" (the temporary file for the access list, write and flush; the target for the
// replacement, over "replacing {target} with {temp}"). On any failure the temporary file is
// removed and the target is left as it was.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/files.h"

namespace kestrovan::state {

// How long a writer waits for another writer of the same target.
inline constexpr std::chrono::seconds kPrivateWriteLockWait{10};

// The access list of a private file: the administrators' one ("administrators") strictly inside
// ProgramData\Kestrovan, else the user's own ("this user").
platform::AccessKind private_access_for(const std::filesystem::path& target);
std::string_view access_label(platform::AccessKind access);

enum class TempName : uint8_t {
  AppendTmp,         // pin.json -> pin.json.tmp
  ReplaceExtension,  // streamer.json -> streamer.json.tmp, pairing.cfg -> pairing.json.tmp
};

struct PrivateWriteOptions {
  TempName temp_name = TempName::AppendTmp;
  bool create_parent = true;          // create the parent folder and its missing ancestors
  bool flush = true;                  // flush the temporary file to the disk before the move
  bool failures_name_target = false;  // every failure after creation is "writing {target}"
};

void write_private_file_atomically(const std::filesystem::path& target,
                                   std::span<const std::byte> content,
                                   const PrivateWriteOptions& options = {});
void write_private_file_atomically(const std::filesystem::path& target,
                                   std::string_view content,
                                   const PrivateWriteOptions& options = {});

// The temporary file's base name for `target` under `rule`.
std::filesystem::path temporary_path(const std::filesystem::path& target, TempName rule);

}  // namespace kestrovan::state
