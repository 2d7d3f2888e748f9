// AuditEvent: one record of the audit log, and its line form.
//
// A line is one compact JSON object with the members t, event, user, ip, reason, detail in this
// order, absent optional members left out (never null), every value a JSON string, followed by one
// LF. Strings are escaped by the wire rule (quote and backslash, \b \t \n \f \r, other control
// characters as \u00xx, everything else as its UTF-8 bytes), so a line never holds a raw LF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::access {

struct AuditEvent {
  std::string t;           // UTC creation time, "YYYY-MM-DDThh:mm:ssZ"
  std::string_view event;  // the kind; always a constant text
  std::optional<std::string> user;
  std::optional<std::string> ip;  // standard text form of an address
  std::optional<std::string> reason;
  std::optional<std::string> detail;
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// The audit time stamp of `secs` seconds since 1970 (negative counts as 0): the year padded to at
// least four digits, then "-MM-DDThh:mm:ssZ". Years past 9999 get more digits.
std::string audit_time_text(int64_t secs);

// A record of `kind` stamped with the platform clock's system time, the optional members absent.
AuditEvent audit_event_base(std::string_view kind);
// A record with `user` and `detail` present (even when empty), `ip` and `reason` absent.
AuditEvent audit_event_new(std::string_view kind, std::string_view user, std::string detail);

// The record's line, LF included.
std::string audit_event_line(const AuditEvent& event);

}  // namespace kestrovan::access
