#include "access/audit_log.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/services.h"
#include "protocol/json_read.h"

namespace kestrovan::access {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1'048'576;
// audit_log_recent reads no more than this tail of the file.
constexpr uint64_t kRecentTailBytes = 262'144;

// Appends one code point's UTF-8 replacement character.
void append_replacement(std::string& out) {
  out += "\xEF\xBF\xBD";
}

// The bytes as UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal invalid
// prefix, as the Unicode "substitution of maximal subparts" practice does).
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<uint8_t>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0)
        lo = 0xA0;
      if (b == 0xED)
        hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0)
        lo = 0x90;
      if (b == 0xF4)
        hi = 0x8F;
    } else {
      append_replacement(out);
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<uint8_t>(in[j]);
      const uint8_t min = got == 0 ? lo : 0x80;
      const uint8_t max = got == 0 ? hi : 0xBF;
      if (c < min || c > max)
        break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      append_replacement(out);
    }
    i = j;
  }
  return out;
}

std::string_view trim_json_ws(std::string_view s) {
  constexpr std::string_view kWs = " \t\r\n";
  const size_t first = s.find_first_not_of(kWs);
  if (first == std::string_view::npos)
    return {};
  return s.substr(first, s.find_last_not_of(kWs) - first + 1);
}

bool is_one_json_value(std::string_view text) {
  protocol::json::TextSource source(text);
  return source.skip_value() && source.finish();
}

}  // namespace

// A limit too large for bytes in 64 bits is taken as the largest count there is, never wrapped
// round to a small one.
uint64_t audit_limit_bytes(uint64_t limit_mib) {
  const uint64_t mib = std::max<uint64_t>(1, limit_mib);
  return mib > UINT64_MAX / kMiB ? UINT64_MAX : mib * kMiB;
}

AuditLog::AuditLog(fs::path path, uint64_t limit_mib, uint8_t keep)
    : path_(std::move(path)), max_bytes_(audit_limit_bytes(limit_mib)), keep_(keep) {}

void AuditLog::report_write_failure(const platform::SysError& error) {
  if (!failing_.exchange(true)) {
    KLOG_WARN(kAuditLogTarget,
              fmt::format("cannot write the audit log {}: {}; audit events are being lost",
                          path_.string(), error.text));
  }
}

bool AuditLog::ensure_open_current() {
  platform::Files& files = platform::files();
  if (file_) {
    // Another handle or process may have rotated, pruned or removed the file since our last
    // write; the lock we hold keeps the path still while we look.
    auto now = files.facts(path_);
    if (!now.ok() || !now.value().exists || now.value().volume_id != file_->volume_id ||
        now.value().file_id != file_->file_id) {
      file_.reset();
    }
  }
  if (file_)
    return true;
  auto opened = platform::AppendFile::open(path_);
  if (!opened.ok()) {
    report_write_failure(opened.error());
    return false;
  }
  auto facts = files.facts(path_);
  OpenFile open{std::move(opened).value(), 0, 0};
  if (facts.ok()) {
    open.volume_id = facts.value().volume_id;
    open.file_id = facts.value().file_id;
  }
  file_.emplace(std::move(open));
  return true;
}

void AuditLog::rotate() {
  if (keep_ == 0)
    return;  // the file stays and keeps growing
  for (unsigned n = keep_; n >= 1; --n) {
    const fs::path source = n == 1 ? path_ : audit_rotated_path(path_, static_cast<uint8_t>(n - 1));
    std::error_code ignored;  // most often the source copy does not exist yet
    fs::rename(source, audit_rotated_path(path_, static_cast<uint8_t>(n)), ignored);
  }
}

void AuditLog::append(const AuditEvent& event) {
  const std::string line = audit_event_line(event);
  std::lock_guard guard(mutex_);
  if (!file_) {
    std::error_code ignored;
    fs::create_directories(path_.parent_path(), ignored);
  }
  platform::Files& files = platform::files();
  auto lock =
      files.lock(path_, /*exclusive=*/true, platform::clock().steady_now() + kAuditLockWait);
  if (!lock.ok()) {
    report_write_failure(lock.error());
    return;
  }
  if (!ensure_open_current())
    return;

  std::string_view rest = line;
  while (!rest.empty()) {
    auto wrote = file_->file.write(rest);
    if (!wrote.ok() || wrote.value() == 0) {
      report_write_failure(wrote.ok() ? platform::SysError{0, "nothing was written"}
                                      : wrote.error());
      file_.reset();  // the next append opens the file again
      return;
    }
    rest.remove_prefix(wrote.value());
  }
  if (failing_.exchange(false)) {
    KLOG_INFO(kAuditLogTarget,
              fmt::format("the audit log {} is being written again", path_.string()));
  }

  const auto size = file_->file.size();
  if (!size || *size < max_bytes_)
    return;
  file_.reset();
  rotate();
}

std::vector<std::string> AuditLog::recent(size_t limit) const {
  std::vector<std::string> entries;
  if (limit == 0)
    return entries;
  std::ifstream in(path_, std::ios::binary);
  if (!in)
    return entries;
  std::error_code ec;
  const uint64_t size = fs::file_size(path_, ec);
  const uint64_t start = !ec && size >= kRecentTailBytes ? size - kRecentTailBytes : 0;
  in.seekg(static_cast<std::streamoff>(start));
  if (!in)
    return entries;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return {};
  const std::string text = utf8_lossy(bytes);

  std::vector<std::string_view> pieces;
  std::string_view view = text;
  while (true) {
    const size_t lf = view.find('\n');
    pieces.push_back(view.substr(0, lf));
    if (lf == std::string_view::npos)
      break;
    view.remove_prefix(lf + 1);
  }
  if (start > 0)
    pieces.erase(pieces.begin());  // the tail of a line cut by the seek

  for (auto it = pieces.rbegin(); it != pieces.rend() && entries.size() < limit; ++it) {
    if (!is_one_json_value(*it))
      continue;
    entries.emplace_back(trim_json_ws(*it));
  }
  return entries;
}

AuditLog audit_log_new(fs::path path, uint64_t limit_mib, uint8_t keep) {
  return AuditLog(std::move(path), limit_mib, keep);
}

void audit_log_append(AuditLog& log, const AuditEvent& event) {
  log.append(event);
}

std::vector<std::string> audit_log_recent(const AuditLog& log, size_t limit) {
  return log.recent(limit);
}

void report_audit_write_failure(AuditLog& log, const platform::SysError& error) {
  log.report_write_failure(error);
}

fs::path audit_rotated_path(const fs::path& path, uint8_t n) {
  fs::path rotated = path;
  rotated += fmt::format(".{}", n);
  return rotated;
}

}  // namespace kestrovan::access
