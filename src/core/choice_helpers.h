// Small selection rules over lists the caller built: the main window of a started program, the
// best candidate of the window following, the process the shell started for us, the window a
// server hint designates within its version range, and the facts of candidate windows. They keep
// no state and ask the system nothing unless an operation says so. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/process_snapshot.h"
#include "platform/desktop.h"
#include "protocol/versions.h"
#include "protocol/window_records.h"

namespace kestrovan::core {

using platform::WindowId;

// Of records with width, height, framed and owned_or_tool members: the unowned, non-tool window
// of at least 300 x 200 with the greatest (framed, area), the later on equal keys.
template <class Record>
std::optional<Record> largest_window_over_300x200(std::span<const Record> records) {
  std::optional<Record> best;
  auto key = [](const Record& r) {
    return std::pair<bool, int64_t>(r.framed, int64_t{r.width} * int64_t{r.height});
  };
  for (const auto& r : records) {
    if (r.width < 300 || r.height < 200 || r.owned_or_tool)
      continue;
    if (!best || key(r) >= key(*best))
      best = r;
  }
  return best;
}

// Each candidate that `check` accepts (answering kind 0, 1 or 2) is keyed
// 2 x (kind is not 2) + its preference bit; the index of the greatest key, the later on equals.
template <class Candidate>
std::optional<size_t> first_candidate_match(
    std::span<const Candidate> candidates,
    const std::function<std::optional<uint8_t>(const Candidate&)>& check,
    const std::function<bool(const Candidate&)>& preferred) {
  std::optional<size_t> best;
  int best_key = -1;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto kind = check(candidates[i]);
    if (!kind)
      continue;
    const int key = 2 * (*kind != 2 ? 1 : 0) + (preferred(candidates[i]) ? 1 : 0);
    if (key >= best_key) {
      best_key = key;
      best = i;
    }
  }
  return best;
}

// A process known before: a start time of 0 stands for any process with that id.
struct KnownProcess {
  uint64_t start_time = 0;
  uint32_t pid = 0;
};

// The new child of `parent` named `exe` (ASCII case ignored) that started at or after `earliest`
// and is no known process: the earliest started, the first in the list on equal times.
std::optional<ProcessEntry> shell_started_process(std::span<const ProcessEntry> entries,
                                                  uint32_t parent,
                                                  std::string_view exe,
                                                  uint64_t earliest,
                                                  std::span<const KnownProcess> known);

// Whether a file version lies within the hint's inclusive bounds; a hint without bounds takes
// any (even an unknown) version, one with a bound never takes an unknown version.
bool version_within_hint(const protocol::WindowHint& hint,
                         const std::optional<std::string>& version);

// The first candidate that the hint matches and whose program version lies within its range.
template <class Candidate>
std::optional<size_t> hints_matching_version(
    const protocol::WindowHint& hint,
    std::span<const Candidate> candidates,
    const std::function<bool(const protocol::WindowHint&, const Candidate&)>& matches,
    const std::function<std::optional<std::string>(const Candidate&)>& file_version) {
  const bool bounded = hint.version_min || hint.version_max;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!matches(hint, candidates[i]))
      continue;
    if (!bounded || version_within_hint(hint, file_version(candidates[i])))
      return i;
  }
  return std::nullopt;
}

// A candidate window with its app process, up to 4 of that process's ancestors (none when the
// process is unknown) and whether it is a live console window.
template <class Candidate>
struct CandidateFacts {
  Candidate candidate;
  std::optional<uint32_t> app_process_id;
  std::optional<std::vector<uint32_t>> ancestors;
  bool console = false;
};

template <class Candidate>
std::vector<CandidateFacts<Candidate>> candidate_window_facts(
    std::span<const Candidate> candidates,
    const std::vector<ParentPair>& pairs,
    const std::function<WindowId(const Candidate&)>& window_of,
    const std::function<std::optional<uint32_t>(WindowId)>& app_process_id,
    const std::function<bool(WindowId)>& is_live_console_window) {
  std::vector<CandidateFacts<Candidate>> facts;
  facts.reserve(candidates.size());
  for (const auto& c : candidates) {
    CandidateFacts<Candidate> f{c, app_process_id(window_of(c)), std::nullopt, false};
    if (f.app_process_id)
      f.ancestors = process_ancestor_ids(*f.app_process_id, pairs, 4);
    f.console = is_live_console_window(window_of(c));
    facts.push_back(std::move(f));
  }
  return facts;
}

}  // namespace kestrovan::core
