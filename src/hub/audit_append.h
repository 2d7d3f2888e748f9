// The server link's entry to the audit log: one event appended to "audit.log" in a folder the
// caller names, and the test that tells PIN lines when the audit files are read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::hub {

// Appends one record (the kind, the user when given, the detail) to <folder>/audit.log, rotated
// at 10 MiB with 5 copies kept. Failures are not reported to the caller; the audit log reports
// them in the program's log. The detail must hold no secret: callers write a PIN, token or key
// only as access::audit_fingerprint.
void append_audit_event(const std::filesystem::path& folder,
                        std::string_view kind,
                        std::optional<std::string_view> user,
                        std::string detail);

// Whether the line is a JSON object whose "event" member is a string beginning with "pc_pin_".
bool is_pin_audit_event(std::string_view line);

}  // namespace kestrovan::hub
