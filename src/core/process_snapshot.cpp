#include "core/process_snapshot.h"

#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/path_text.h"
#include "base/utf8.h"
#include "platform/services.h"
#include "platform/tokens.h"

namespace kestrovan::core {
namespace {
// QueryFullProcessImageNameW's buffer, in UTF-16 units with the terminating NUL.
constexpr size_t kImagePathUnits = 1024;
}  // namespace

std::vector<ProcessEntry> list_processes() {
  return platform::processes().list_processes();
}

std::vector<ProcessEntry> child_processes(uint32_t parent) {
  return platform::processes().child_processes(parent);
}

std::vector<ParentPair> process_parent_pairs() {
  return platform::processes().process_parent_pairs();
}

uint64_t process_start_time(uint32_t pid) {
  if (pid == 0)
    return 0;
  return platform::processes().process_start_time(pid);
}

std::optional<uint32_t> parent_process_id(uint32_t pid) {
  for (const auto& [child, parent] : process_parent_pairs()) {
    if (child == pid)
      return parent == 0 ? std::nullopt : std::optional(parent);
  }
  return std::nullopt;
}

std::vector<uint32_t> process_ancestor_ids(uint32_t pid,
                                           const std::vector<ParentPair>& pairs,
                                           size_t limit) {
  std::unordered_map<uint32_t, uint32_t> parent_of;
  for (const auto& [child, parent] : pairs)
    parent_of[child] = parent;
  std::unordered_set<uint32_t> seen{pid};
  std::vector<uint32_t> out;
  uint32_t current = pid;
  for (size_t i = 0; i < limit; ++i) {
    const auto it = parent_of.find(current);
    if (it == parent_of.end() || it->second == 0 || seen.contains(it->second))
      break;
    out.push_back(it->second);
    seen.insert(it->second);
    current = it->second;
  }
  return out;
}

std::unordered_set<uint32_t> process_tree_ids(uint32_t root, const std::vector<ParentPair>& pairs) {
  std::unordered_multimap<uint32_t, uint32_t> children;
  for (const auto& [child, parent] : pairs) {
    if (child != parent)
      children.emplace(parent, child);
  }
  std::unordered_set<uint32_t> tree{root};
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    const uint32_t top = stack.back();
    stack.pop_back();
    const auto [first, last] = children.equal_range(top);
    for (auto it = first; it != last; ++it) {
      if (tree.insert(it->second).second)
        stack.push_back(it->second);
    }
  }
  return tree;
}

std::unordered_set<uint32_t> process_tree(uint32_t root) {
  return process_tree_ids(root, process_parent_pairs());
}

std::vector<uint32_t> process_ancestors(uint32_t pid, size_t limit) {
  return process_ancestor_ids(pid, process_parent_pairs(), limit);
}

ProcessElevation process_elevation(uint32_t pid) {
  if (pid == 0)
    return ProcessElevation::Unknown;
  const auto facts = platform::tokens().facts(pid);
  if (!facts)
    return ProcessElevation::Unknown;
  const bool elevated = facts->elevation == platform::Elevation::Full || facts->local_system;
  return elevated ? ProcessElevation::Elevated : ProcessElevation::NotElevated;
}

std::optional<std::string> process_image_path(uint32_t pid) {
  auto path = platform::processes().image_path(pid);
  // A path that does not fit the buffer is not read.
  if (path && utf16_length(*path) >= kImagePathUnits)
    return std::nullopt;
  return path;
}

std::optional<std::string> process_exe_name(uint32_t pid) {
  auto path = process_image_path(pid);
  if (!path)
    return std::nullopt;
  return std::string(file_name_of(*path));
}

uint64_t filetime_now() {
  return platform::clock().filetime_now();
}

std::filesystem::path system32_path(std::string_view program) {
  const char* root = std::getenv("SystemRoot");
  const std::string base = root && *root ? root : "C:\\Windows";
  return std::filesystem::path(base + "\\System32\\" + std::string(program));
}

bool desktop_counts_as_locked(std::string_view desktop) {
  return !ascii_iequal(desktop, "default") && !ascii_iequal(desktop, "screen-saver");
}

std::string started_by_chain(uint32_t pid,
                             const std::vector<ProcessEntry>& processes,
                             size_t limit) {
  std::unordered_map<uint32_t, const ProcessEntry*> by_pid;
  for (const auto& p : processes)
    by_pid.emplace(p.pid, &p);
  const auto self = by_pid.find(pid);
  if (self == by_pid.end())
    return "unknown";
  std::string out;
  const ProcessEntry* child = self->second;
  for (size_t i = 0; i < limit; ++i) {
    const auto it = by_pid.find(child->parent);
    if (child->parent == 0 || it == by_pid.end())
      break;
    const ProcessEntry* parent = it->second;
    // A parent that started after its child is a process that took over a reused id.
    if (parent->start_time > child->start_time && child->start_time != 0)
      break;
    if (!out.empty())
      out += " <- ";
    out += fmt::format("{} ({})", parent->name, parent->pid);
    child = parent;
  }
  return out;
}

}  // namespace kestrovan::core
