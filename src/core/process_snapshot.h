// Small stateless helpers over the process list (the platform processes family): fresh
// snapshots, parent links, process trees, program file names, and two helpers that ride along
// (the path of a program in the Windows system folder, whether an input desktop counts as
// locked). None fails toward its caller: a failure gives an empty list, none or 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/processes.h"

namespace kestrovan::core {

using platform::ParentPair;
using platform::ProcessEntry;

std::vector<ProcessEntry> list_processes();
std::vector<ProcessEntry> child_processes(uint32_t parent);
std::vector<ParentPair> process_parent_pairs();
uint64_t process_start_time(uint32_t pid);
// The parent of the first pair with `pid` in a fresh snapshot; none when absent or 0.
std::optional<uint32_t> parent_process_id(uint32_t pid);
// Up to `limit` ancestors of `pid`, nearest first, without `pid`; stops at a missing or 0 parent
// and at a pid already seen (a loop of parent links after id reuse).
std::vector<uint32_t> process_ancestor_ids(uint32_t pid,
                                           const std::vector<ParentPair>& pairs,
                                           size_t limit);
// The root and all its descendants; pairs naming themselves as parent are skipped.
std::unordered_set<uint32_t> process_tree_ids(uint32_t root, const std::vector<ParentPair>& pairs);
std::unordered_set<uint32_t> process_tree(uint32_t root);
// Up to `limit` ancestors of `pid` from a fresh snapshot, parent first.
std::vector<uint32_t> process_ancestors(uint32_t pid, size_t limit);

enum class ProcessElevation : uint8_t { Elevated, NotElevated, Unknown };
// The process token's TokenElevation; unknown for pid 0 and when it cannot be read.
ProcessElevation process_elevation(uint32_t pid);

// The full path of the process's program file; none when it cannot be read.
std::optional<std::string> process_image_path(uint32_t pid);
// The file name of the process's program file: the part of its image path after the last
// backslash or slash (the whole path when it has neither); none when the path cannot be read.
std::optional<std::string> process_exe_name(uint32_t pid);
// The current system time in FILETIME units (the platform clock).
uint64_t filetime_now();
// SystemRoot (or "C:\Windows" when unset or empty) joined with "System32" and `program`, with
// backslashes.
std::filesystem::path system32_path(std::string_view program);
// False for "default" and "screen-saver" in any ASCII case; true for every other name.
bool desktop_counts_as_locked(std::string_view desktop);

// "name (pid) <- name (pid) ...": the chain of parents of `pid` from `processes`, at most
// `limit` of them, stopping where a parent started after its child (a reused id); "unknown"
// when `pid` is not listed.
std::string started_by_chain(uint32_t pid,
                             const std::vector<ProcessEntry>& processes,
                             size_t limit = 4);

}  // namespace kestrovan::core
