#include "core/choice_helpers.h"

#include <algorithm>

#include "base/ascii.h"

namespace kestrovan::core {

std::optional<ProcessEntry> shell_started_process(std::span<const ProcessEntry> entries,
                                                  uint32_t parent,
                                                  std::string_view exe,
                                                  uint64_t earliest,
                                                  std::span<const KnownProcess> known) {
  const ProcessEntry* best = nullptr;
  for (const auto& e : entries) {
    if (e.parent != parent || e.pid == e.parent || e.start_time == 0 || e.start_time < earliest ||
        !ascii_iequal(e.name, exe))
      continue;
    const bool is_known = std::any_of(known.begin(), known.end(), [&](const KnownProcess& k) {
      return k.pid == e.pid && (k.start_time == 0 || k.start_time == e.start_time);
    });
    if (is_known)
      continue;
    if (!best || e.start_time < best->start_time)
      best = &e;
  }
  if (!best)
    return std::nullopt;
  return *best;
}

bool version_within_hint(const protocol::WindowHint& hint,
                         const std::optional<std::string>& version) {
  if (!hint.version_min && !hint.version_max)
    return true;
  if (!version)
    return false;
  if (hint.version_min && protocol::compare_dotted_versions(*version, *hint.version_min) < 0)
    return false;
  if (hint.version_max && protocol::compare_dotted_versions(*version, *hint.version_max) > 0)
    return false;
  return true;
}

}  // namespace kestrovan::core
