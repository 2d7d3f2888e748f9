// AuditLog: a writer handle on one audit file, rotated into numbered copies at a size limit.
//
// Several handles and several processes may write, rotate and prune the same files at once. Every
// change of the file set (append, rotation, pruning) happens under an exclusive cross-process lock
// on "<path>.lock" (platform Files::lock), and a handle that keeps its file open checks under that
// lock that `path` still names the file it holds; when another writer rotated, pruned or removed
// it, the handle reopens `path` before writing. No line is therefore written into a copy that was
// just rotated away or into a file that a pruning has replaced.
//
// Thread-safe: the handle's mutex covers opening, writing, the size query, rotation and pruning.
// Failures never reach the caller: they are reported once per run of failures in the program's
// log (target kestrovan_access::security::audit) and the event is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/audit_event.h"
#include "platform/append_file.h"
#include "platform/outcome.h"

namespace kestrovan::access {

inline constexpr std::string_view kAuditLogTarget = "kestrovan_access::security::audit";
// How long an append or a pruning waits for another writer of the same files.
inline constexpr std::chrono::seconds kAuditLockWait{10};

struct PruneCounts {
  size_t lines_removed = 0;
  size_t files_deleted = 0;
  friend bool operator==(const PruneCounts&, const PruneCounts&) = default;
};

// max(1, limit_mib) MiB in bytes, saturating at the largest 64-bit count.
uint64_t audit_limit_bytes(uint64_t limit_mib);

class AuditLog {
 public:
  // max_bytes = audit_limit_bytes(limit_mib). Does no file-system work.
  AuditLog(std::filesystem::path path, uint64_t limit_mib, uint8_t keep);
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  const std::filesystem::path& path() const { return path_; }
  uint64_t max_bytes() const { return max_bytes_; }
  uint8_t keep() const { return keep_; }

  // Appends the event's line; see the header comment.
  void append(const AuditEvent& event);
  // Up to `limit` entries of the current file, newest first, each the JSON text of one line's
  // value (whitespace around it trimmed). Reads at most the last 256 KiB; takes no lock.
  std::vector<std::string> recent(size_t limit) const;
  // Removes lines and files older than `days` days before `now_secs` (Unix seconds) from the
  // current file and its copies 1..keep. The first file-system error ends it.
  platform::Outcome<PruneCounts> prune(uint32_t days, uint64_t now_secs);

  // Reports a failed open or write: WARN once while failures last.
  void report_write_failure(const platform::SysError& error);

 private:
  struct OpenFile {
    platform::AppendFile file;
    uint64_t volume_id;
    uint64_t file_id;
  };

  // Under mutex_ and the file lock.
  bool ensure_open_current();
  void rotate();

  const std::filesystem::path path_;
  const uint64_t max_bytes_;
  const uint8_t keep_;
  std::mutex mutex_;
  std::optional<OpenFile> file_;  // guarded by mutex_
  std::atomic<bool> failing_{false};
};

// The names the other subsystems call.
AuditLog audit_log_new(std::filesystem::path path, uint64_t limit_mib, uint8_t keep);
void audit_log_append(AuditLog& log, const AuditEvent& event);
std::vector<std::string> audit_log_recent(const AuditLog& log, size_t limit);
void report_audit_write_failure(AuditLog& log, const platform::SysError& error);
// `path` followed by "." and n in decimal: audit.log.1 is the newest copy.
std::filesystem::path audit_rotated_path(const std::filesystem::path& path, uint8_t n);

}  // namespace kestrovan::access
