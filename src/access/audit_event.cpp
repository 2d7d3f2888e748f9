#include "access/audit_event.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/clock.h"
#include "platform/services.h"
#include "protocol/json_writer.h"

namespace kestrovan::access {

namespace {

// Days since 1970-01-01 to a civil date, counting in eras of 400 years (146,097 days) that
// begin on 0000-03-01, so that the leap day ends each year of the shifted calendar.
struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719'468;
  const int64_t era = z / 146'097;  // z is never negative here: days >= 0
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(doy < 306 ? mp + 3 : mp - 9);
  const int64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Line buffers start at this size; most lines fit.
constexpr size_t kLineCapacity = 128;

}  // namespace

std::string audit_time_text(int64_t secs) {
  if (secs < 0)
    secs = 0;
  const CivilDate date = civil_from_days(secs / 86'400);
  const int64_t of_day = secs % 86'400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     of_day / 3'600, (of_day % 3'600) / 60, of_day % 60);
}

AuditEvent audit_event_base(std::string_view kind) {
  using namespace std::chrono;
  const int64_t secs =
      duration_cast<seconds>(platform::clock().system_now().time_since_epoch()).count();
  AuditEvent event;
  event.t = audit_time_text(secs);
  event.event = kind;
  return event;
}

AuditEvent audit_event_new(std::string_view kind, std::string_view user, std::string detail) {
  AuditEvent event = audit_event_base(kind);
  event.user = std::string(user);
  event.detail = std::move(detail);
  return event;
}

std::string audit_event_line(const AuditEvent& event) {
  std::string line;
  line.reserve(kLineCapacity);
  protocol::json::JsonWriter w(line);
  w.begin_object();
  w.key("t");
  w.string(event.t);
  w.key("event");
  w.string(event.event);
  const auto member = [&w](std::string_view name, const std::optional<std::string>& value) {
    if (!value)
      return;
    w.key(name);
    w.string(*value);
  };
  member("user", event.user);
  member("ip", event.ip);
  member("reason", event.reason);
  member("detail", event.detail);
  w.end_object();
  line.push_back('\n');
  return line;
}

}  // namespace kestrovan::access
