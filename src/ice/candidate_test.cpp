#include "ice/candidate.h"

#include <gtest/gtest.h>

#include "ice/crc32c.h"
#include "ice/testing/ice_test_util.h"

namespace kestrovan::ice {
namespace {

using namespace testing;

TEST(Crc32c, PublishedVectors) {
  // RFC 3720 appendix B.4 and the common check value.
  std::string ascending;
  for (int i = 0; i < 32; ++i)
    ascending += static_cast<char>(i);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62A8AB43u);
  EXPECT_EQ(crc32c(ascending), 0x46DD794Eu);
}

TEST(Candidate, WorkedPrioritiesFoundationAndLine) {
  EXPECT_EQ(candidate_priority(host("10.0.0.1", 1)), 2130706431u);
  EXPECT_EQ(candidate_priority(srflx("1.2.3.4", 1, "10.0.0.1", 1)), 1694498815u);
  EXPECT_EQ(candidate_priority(prflx("1.2.3.4", 1)), 1862270975u);
  EXPECT_EQ(candidate_priority(relay("1.2.3.4", 1, "10.0.0.1", 1)), 16777215u);
  EXPECT_EQ(candidate_priority(host("10.0.0.1", 9, "tcp", TcpType::Passive)), 2124414975u);

  auto c = host("192.168.1.10", 50000);
  EXPECT_EQ(candidate_foundation(c), "698316492");
  EXPECT_EQ(marshal_candidate(c), "698316492 1 udp 2130706431 192.168.1.10 50000 typ host");
  EXPECT_EQ(candidate_text(c), "udp4 host 192.168.1.10:50000");
  EXPECT_EQ(c.id.size(), 42u);
  EXPECT_TRUE(c.id.starts_with("candidate:"));

  auto s = srflx("203.0.113.7", 4000, "10.0.0.1", 5000);
  EXPECT_EQ(candidate_text(s), "udp4 srflx 203.0.113.7:4000 related 10.0.0.1:5000");
  EXPECT_TRUE(marshal_candidate(s).ends_with(" typ srflx raddr 10.0.0.1 rport 5000"));
  EXPECT_EQ(candidate_base_address(s).to_string(), "10.0.0.1:5000");
  auto t = host("10.0.0.1", 9, "tcp", TcpType::Active);
  EXPECT_TRUE(marshal_candidate(t).ends_with(" typ host tcptype active"));
}

TEST(Candidate, ParsesTheFarSidesLines) {
  auto c = unmarshal_candidate("0 1 udp 2130706431 10.0.0.2 5000 typ host");
  ASSERT_TRUE(c.ok()) << c.error().text;
  EXPECT_EQ(candidate_foundation(*c), "0");
  EXPECT_EQ(candidate_priority(*c), 2130706431u);
  EXPECT_EQ(c->network_type, NetworkType::Udp4);
  EXPECT_EQ(c->resolved_addr.to_string(), "10.0.0.2:5000");
  EXPECT_EQ(c->id.size(), 42u);

  EXPECT_EQ(candidate_priority(*unmarshal_candidate("1 1 udp 0 10.0.0.2 5000 typ host")),
            2130706431u);
  EXPECT_EQ(unmarshal_candidate("1 1 UDP 5 ::1 5000 typ host")->network_type, NetworkType::Udp6);
  EXPECT_EQ(unmarshal_candidate("1 1 udp 5 10.0.0.2 +5 typ host")->port, 5);

  auto m = unmarshal_candidate("1 1 tcp 5 abc.local 5000 typ host");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->address, "abc.local");
  EXPECT_EQ(m->network_type, NetworkType::Udp4);
  EXPECT_EQ(m->resolved_addr.to_string(), "0.0.0.0:0");

  auto s = unmarshal_candidate("1 1 udp 5 1.2.3.4 5000 typ srflx");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->related_address);
  EXPECT_EQ(*s->related_address, (CandidateRelatedAddress{"", 0}));
  EXPECT_TRUE(marshal_candidate(*s).ends_with(" raddr  rport 0"));

  auto t =
      unmarshal_candidate("1 1 tcp 5 1.2.3.4 9 typ host tcptype passive raddr 9.9.9.9 rport 1");
  EXPECT_EQ(t->tcp_type, TcpType::Passive);
  EXPECT_FALSE(t->related_address);
  auto st = unmarshal_candidate("1 1 tcp 5 1.2.3.4 9 typ srflx tcptype active");
  EXPECT_EQ(st->tcp_type, TcpType::Unspecified);

  // Any white space separates; field 6 is not looked at.
  auto w = unmarshal_candidate("1\t1  udp\n5 1.2.3.4 9 xyz\xe3\x80\x80host");
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ(w->candidate_type, CandidateType::Host);
}

TEST(Candidate, RefusesBadLinesWithTheirTexts) {
  struct Case {
    std::string_view line;
    std::string_view message;
  } cases[] = {
      {"1 1 udp 5 1.2.3.4 9 typ", "ErrAttributeTooShortIceCandidate (7)"},
      {"1 1 udp 5 1.2.3.4 9 typ srflx raddr 10.0.0.1", "ErrParseRelatedAddr: incorrect length"},
      {"1 1 tcp 5 1.2.3.4 9 typ host tcptype", "ErrParseType: incorrect length"},
      {"1 1 udp 5 1.2.3.4 9 typ Host", "ErrUnknownCandidateType (Host)"},
      {"1 1 udp 5 1.2.3.4 65536 typ host", "parse int: number too large to fit in target type"},
      {"1 x udp 5 1.2.3.4 9 typ host", "parse int: invalid digit found in string"},
      {"1 1 udp 5 1.2.3.4 9 typ srflx raddr 1.1.1.1 rport +",
       "parse int: invalid digit found in string"},
      {"1 1 udp 5 example.com 9 typ host", "failed to parse address"},
      {"1 1 sctp 5 1.2.3.4 9 typ host", "unable to determine networkType"},
      // E2 40 80 would read as U+2000 if its continuation bytes went unchecked; malformed, it
      // stays inside the address field.
      {"1 1 udp 5 1.2.3.4\xe2\x40\x80 9 typ host", "failed to parse address"},
  };
  for (const auto& c : cases) {
    auto r = unmarshal_candidate(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().text, c.message) << c.line;
  }
}

TEST(Candidate, EqualityRelayedTestAndSetIp) {
  auto a = *unmarshal_candidate("1 1 udp 5 1.2.3.4 9 typ srflx raddr 10.0.0.1 rport 7");
  auto b = *unmarshal_candidate("2 2 udp 6 1.2.3.4 9 typ srflx raddr 10.0.0.1 rport 7");
  auto c = *unmarshal_candidate("1 1 udp 5 1.2.3.4 9 typ srflx raddr 10.0.0.1 rport 8");
  EXPECT_TRUE(candidate_equal(a, b));
  EXPECT_FALSE(candidate_equal(a, c));

  EXPECT_TRUE(candidate_is_relayed(relay("1.2.3.4", 1, "", 0)));
  EXPECT_TRUE(candidate_is_relayed(prflx("1.2.3.4", 1, 16777215)));
  EXPECT_FALSE(candidate_is_relayed(prflx("1.2.3.4", 1)));

  auto m = host("x.local", 5000, "udp");
  ASSERT_TRUE(candidate_set_ip(m, *IpAddress::parse("fe80::1")).ok());
  EXPECT_EQ(m.network_type, NetworkType::Udp6);
  EXPECT_EQ(m.resolved_addr.to_string(), "[fe80::1]:5000");
  auto s = srflx("1.2.3.4", 1, "10.0.0.1", 1);
  EXPECT_FALSE(candidate_set_ip(s, *IpAddress::parse("10.0.0.9")).ok());
  EXPECT_EQ(s.resolved_addr.to_string(), "1.2.3.4:1");
}

}  // namespace
}  // namespace kestrovan::ice
