#include "access/audit_events.h"

#include <gtest/gtest.h>

#include "access/testing/audit_test_support.h"

namespace kestrovan::access {
namespace {

using testing::AuditFolder;

class AuditEvents : public AuditFolder {
 protected:
  AuditEvents() : AuditFolder({.manual_clock = true}) {
    machine_.clock().set_system(platform::SystemTime(std::chrono::seconds(951'782'400)));
  }
  static IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }
  // The line without its time stamp, which every case shares.
  static std::string body(const AuditEvent& e) {
    const std::string line = audit_event_line(e);
    const std::string head = "{\"t\":\"2000-02-29T00:00:00Z\",";
    EXPECT_EQ(line.substr(0, head.size()), head);
    return line.substr(head.size(), line.size() - head.size() - 2);  // without "}\n"
  }
};

TEST_F(AuditEvents, ConstructorsFillTheirMembers) {
  struct Case {
    AuditEvent event;
    const char* body;
  };
  const Case cases[] = {
      {audit_event_login_fail("user1", ip("192.0.2.7"), 3),
       R"("event":"login_fail","user":"user1","ip":"192.0.2.7","reason":"bad_credentials","detail":"failures_in_window=3")"},
      {audit_event_login_ok("u", ip("2001:db8:0:0:1:0:0:1")),
       R"("event":"login_ok","user":"u","ip":"2001:db8::1:0:0:1")"},
      {audit_event_enroll_ok("u", ip("::1"), "s", true),
       R"("event":"enroll_ok","user":"u","ip":"::1","detail":"streamer=s replaced=true")"},
      {audit_event_pc_token_rotated("u", std::nullopt, "s", "ws"),
       R"("event":"pc_token_rotated","user":"u","detail":"streamer=s via=ws")"},
      {audit_event_pc_token_expired("u", ip("192.0.2.1"), "s", -2),
       R"("event":"pc_token_expired","user":"u","ip":"192.0.2.1","reason":"unused","detail":"streamer=s unused_days=-2")"},
      {audit_event_blocked("user1@192.0.2.7", "login_account", 900, 2),
       R"("event":"blocked","detail":"subject=user1@192.0.2.7 rule=login_account seconds=900 strikes=2")"},
      {audit_event_pairing_refused_old_pc(std::nullopt, ip("192.0.2.1"), "old"),
       R"("event":"pairing_refused_old_pc","ip":"192.0.2.1","reason":"old")"},
      {audit_event_token_rejected(ip("::ffff:192.0.2.1"), "expired"),
       R"("event":"token_rejected","ip":"::ffff:192.0.2.1","reason":"expired")"},
      {audit_event_full("custom", "", std::nullopt, std::string_view(""), ""),
       R"("event":"custom","user":"","reason":"","detail":"")"},
      {audit_event_ip_reason("custom", ip("192.0.2.1"), std::nullopt, "x=1"),
       R"("event":"custom","ip":"192.0.2.1","detail":"x=1")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(body(c.event), c.body);
}

TEST_F(AuditEvents, TokensAreWrittenOnlyAsFingerprints) {
  const std::string token = "secret-token-value";
  const AuditEvent plain = audit_event_ws_auth_fail(ip("192.0.2.1"), token);
  const AuditEvent with_user =
      audit_event_ws_auth_fail_user(ip("192.0.2.1"), token, "u", "expired", "note");
  EXPECT_EQ(plain.detail, "token=" + audit_fingerprint(token));
  EXPECT_EQ(with_user.detail, "token=" + audit_fingerprint(token) + " note");
  EXPECT_EQ(audit_event_line(with_user).find(token), std::string::npos);
}

TEST(AuditFingerprint, FirstFourBytesOfSha256) {
  EXPECT_EQ(audit_fingerprint("abc"), "ba7816bf");
  EXPECT_EQ(audit_fingerprint(""), "e3b0c442");
}

}  // namespace
}  // namespace kestrovan::access
