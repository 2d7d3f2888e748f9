// Pruning keeps the audit files' order of time: a file is dropped whole when its last write is
// older than the cutoff; otherwise its leading lines are dropped up to the first one stamped at or
// after the cutoff. Time stamps have a fixed width up to the year 9999, so comparing their bytes
// compares their times.
#include "access/audit_prune.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/services.h"
#include "protocol/json_map.h"

namespace kestrovan::access {

namespace fs = std::filesystem;
namespace json = protocol::json;

namespace {

// The first line of a file is looked for in no more than this many leading bytes.
constexpr size_t kFirstLineWindow = 65'536;
constexpr uint64_t kSecondsPerDay = 86'400;

struct At {
  std::string t;
};
constexpr json::FieldSpec kAtFields[] = {json::field<&At::t>("t")};
constexpr json::RecordSpec kAtRecord{"struct At", kAtFields};

bool read_at(json::Source& source, void* out) {
  return json::read_record(source, kAtRecord, out);
}

// Whether a line counts as current: it reads as At and its time is not before the cutoff.
bool is_current(std::string_view line, const std::string& cutoff_text) {
  const auto t = audit_line_time(line);
  return t && *t >= cutoff_text;
}

// A file's last write as system time; none when it cannot be read.
std::optional<platform::SystemTime> last_write(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec)
    return std::nullopt;
  return std::chrono::time_point_cast<platform::SystemTime::duration>(
      std::chrono::file_clock::to_sys(written));
}

}  // namespace

std::optional<std::string> audit_line_time(std::string_view line) {
  At at;
  if (json::read_text(line, &read_at, &at))
    return std::nullopt;
  return std::move(at.t);
}

platform::Outcome<PruneCounts> AuditLog::prune(uint32_t days, uint64_t now_secs) {
  PruneCounts counts;
  if (days == 0)
    return counts;
  const uint64_t span = uint64_t{days} * kSecondsPerDay;
  const uint64_t cutoff = now_secs > span ? now_secs - span : 0;
  const auto cutoff_secs = static_cast<int64_t>(
      std::min<uint64_t>(cutoff, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  const std::string cutoff_text = audit_time_text(cutoff_secs);
  // Past what a time point can hold every file is older.
  constexpr int64_t kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(platform::SystemTime::duration::max())
          .count();
  const platform::SystemTime cutoff_time{std::chrono::seconds(std::min(cutoff_secs, kMaxSecs))};

  std::lock_guard guard(mutex_);
  file_.reset();  // the current file may be deleted or replaced; the next append reopens it
  platform::Files& files = platform::files();
  auto lock =
      files.lock(path_, /*exclusive=*/true, platform::clock().steady_now() + kAuditLockWait);
  if (!lock.ok())
    return Err{lock.error()};

  std::vector<fs::path> candidates{path_};
  for (unsigned n = 1; n <= keep_; ++n)
    candidates.push_back(audit_rotated_path(path_, static_cast<uint8_t>(n)));

  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    const fs::file_status status = fs::status(candidate, ec);  // links followed
    if (ec || !fs::is_regular_file(status))
      continue;
    const auto written = last_write(candidate);
    if (!written)
      continue;

    if (*written < cutoff_time) {
      auto removed = files.remove(candidate);
      if (!removed.ok())
        return Err{removed.error()};
      ++counts.files_deleted;
      continue;
    }

    auto content = files.read(candidate);
    if (!content.ok())
      return Err{content.error()};
    const std::string& bytes = content.value();
    if (bytes.empty())
      continue;
    const std::string_view window = std::string_view(bytes).substr(0, kFirstLineWindow);
    const size_t first_lf = window.find('\n');
    const std::string_view first_line =
        first_lf == std::string_view::npos ? window : window.substr(0, first_lf + 1);
    if (is_current(first_line, cutoff_text))
      continue;

    size_t keep_from = 0;
    while (keep_from < bytes.size()) {
      const size_t lf = bytes.find('\n', keep_from);
      const size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
      if (is_current(std::string_view(bytes).substr(keep_from, end - keep_from), cutoff_text))
        break;
      ++counts.lines_removed;
      keep_from = end;
    }
    fs::path temp = candidate;
    temp += ".tmp";
    const std::string_view remaining = std::string_view(bytes).substr(keep_from);
    auto wrote =
        files.write_plain(temp, std::as_bytes(std::span(remaining.data(), remaining.size())));
    if (!wrote.ok())
      return Err{wrote.error()};
    auto replaced = files.replace(temp, candidate);
    if (!replaced.ok())
      return Err{replaced.error()};
  }
  return counts;
}

platform::Outcome<PruneCounts> audit_log_prune(AuditLog& log, uint32_t days, uint64_t now_secs) {
  return log.prune(days, now_secs);
}

}  // namespace kestrovan::access
