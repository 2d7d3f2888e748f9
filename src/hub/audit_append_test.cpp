#include "hub/audit_append.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sim/testing/testing.h"

namespace kestrovan::hub {
namespace {

TEST(AuditAppend, WritesOneLineToAuditLogInTheFolder) {
  platform::sim::TestMachine machine({.manual_clock = true});
  machine.clock().set_system(platform::SystemTime(std::chrono::seconds(951'782'400)));
  const auto folder = machine.root() / "direct";
  append_audit_event(folder, "pc_pin_set", std::nullopt, "cli");
  append_audit_event(folder, "pc_pin_ok", "user@example.com",
                     "0b5c1e2a-0000-0000-0000-000000000000 path=server");
  std::ifstream in(folder / "audit.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(),
            "{\"t\":\"2000-02-29T00:00:00Z\",\"event\":\"pc_pin_set\",\"detail\":\"cli\"}\n"
            "{\"t\":\"2000-02-29T00:00:00Z\",\"event\":\"pc_pin_ok\",\"user\":\"user@example.com\","
            "\"detail\":\"0b5c1e2a-0000-0000-0000-000000000000 path=server\"}\n");
}

TEST(IsPinAuditEvent, SelectsPinLines) {
  struct Case {
    const char* line;
    bool pin;
  };
  const Case cases[] = {
      {R"({"t":"x","event":"pc_pin_set","detail":"cli"})", true},
      {R"({"event":"pc_pin_"})", true},
      {R"( {"event":"pc_pin_failed"} )", true},
      {R"({"event":"pc_pin"})", false},
      {R"({"event":"pc_phone_ok"})", false},
      {R"({"event":5})", false},
      {R"({"t":"x"})", false},
      {R"(["pc_pin_set"])", false},
      {R"({"event":"pc_pin_set"} trailing)", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_pin_audit_event(c.line), c.pin) << c.line;
}

}  // namespace
}  // namespace kestrovan::hub
