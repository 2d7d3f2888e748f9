// Pruning of audit files by age, and the one-member reading of a line that it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "access/audit_log.h"

namespace kestrovan::access {

// The `t` member of a line read as the record {t: string}: every other member is ignored whatever
// its value; an array holding exactly one string gives that string. None when the line is not
// JSON, "t" is missing, not a string or given twice, or anything but whitespace follows.
std::optional<std::string> audit_line_time(std::string_view line);

// Removes lines and files older than `days` days (0: nothing at all) from the log's current file
// and copies 1..keep; see AuditLog::prune. Work done before an error stays done.
platform::Outcome<PruneCounts> audit_log_prune(AuditLog& log, uint32_t days, uint64_t now_secs);

}  // namespace kestrovan::access
