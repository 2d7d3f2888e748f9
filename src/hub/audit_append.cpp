#include "hub/audit_append.h"

#include "access/audit_event.h"
#include "access/audit_log.h"
#include "protocol/json_map.h"

namespace kestrovan::hub {

namespace {

namespace json = protocol::json;

constexpr std::string_view kAuditFileName = "audit.log";
constexpr uint64_t kAuditLimitMib = 10;
constexpr uint8_t kAuditCopiesKept = 5;
constexpr std::string_view kPinEventPrefix = "pc_pin_";

struct EventMember {
  std::optional<std::string> event;
};
constexpr json::FieldSpec kEventFields[] = {
    json::field<&EventMember::event>("event", json::Presence::Optional)};
constexpr json::RecordSpec kEventRecord{"struct EventMember", kEventFields};

bool read_event_member(json::Source& source, void* out) {
  return json::read_record(source, kEventRecord, out);
}

}  // namespace

void append_audit_event(const std::filesystem::path& folder,
                        std::string_view kind,
                        std::optional<std::string_view> user,
                        std::string detail) {
  access::AuditLog log =
      access::audit_log_new(folder / kAuditFileName, kAuditLimitMib, kAuditCopiesKept);
  access::AuditEvent event = access::audit_event_new(kind, user.value_or(""), std::move(detail));
  if (!user)
    event.user.reset();
  access::audit_log_append(log, event);
}

bool is_pin_audit_event(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || line[first] != '{')
    return false;  // objects only
  EventMember member;
  if (json::read_text(line, &read_event_member, &member))
    return false;
  return member.event && member.event->starts_with(kPinEventPrefix);
}

}  // namespace kestrovan::hub
