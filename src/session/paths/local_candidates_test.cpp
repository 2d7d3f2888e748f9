#include "session/paths/local_candidates.h"

#include <gtest/gtest.h>

#include "base/testing/recorded_log_test_support.h"

namespace kestrovan::session {
namespace {


const SocketAddress kFixed{*IpAddress::parse("192.168.1.20"), 50000};
constexpr char kWarningStart[] = "the server sees this PC's fixed port from a ";
constexpr char kOffered[] =
    "the fixed port's public address offered as well (the router maps this PC's packets to "
    "another port)";

std::string srflx(std::string_view address, std::string_view port, std::string_view rest =
                      "raddr 192.168.1.20 rport 50000 generation 0 ufrag Ab12") {
  return "candidate:842163049 1 udp 1677729535 " + std::string(address) + " " +
         std::string(port) + " typ srflx " + std::string(rest);
}

protocol::Uuid uuid() {
  protocol::Uuid u;
  u.bytes[15] = 3;
  return u;
}

TEST(FixedPortExtraCandidate, OffersThePublicAddressWithTheFixedPort) {
  struct Case {
    const char* what;
    std::string line;
    std::optional<std::string> extra;
    std::optional<std::string> warning_class;
  } cases[] = {
      {"the router moved the port", srflx("203.0.113.7", "40000"),
       "candidate:842163049f 1 udp 1677729535 203.0.113.7 50000 typ srflx raddr 192.168.1.20 "
       "rport 50000 generation 0 ufrag Ab12",
       std::nullopt},
      {"the router kept the port", srflx("203.0.113.7", "50000"), std::nullopt, std::nullopt},
      {"UDP in capitals, spaces doubled",
       "candidate:7 1 UDP 1677729535  203.0.113.7  40000 typ srflx raddr 192.168.1.20 rport 50000",
       "candidate:7f 1 UDP 1677729535 203.0.113.7 50000 typ srflx raddr 192.168.1.20 rport 50000",
       std::nullopt},
      {"TCP", "candidate:7 1 tcp 1677729535 203.0.113.7 40000 typ srflx raddr 192.168.1.20 rport "
              "50000 tcptype passive",
       std::nullopt, std::nullopt},
      {"host", "candidate:7 1 udp 2122260223 192.168.1.20 50000 typ host", std::nullopt,
       std::nullopt},
      {"type in capitals", srflx("203.0.113.7", "40000").replace(
                               srflx("203.0.113.7", "40000").find("srflx"), 5, "SRFLX"),
       std::nullopt, std::nullopt},
      {"another socket's raddr", srflx("203.0.113.7", "40000", "raddr 192.168.1.21 rport 50000"),
       std::nullopt, std::nullopt},
      {"another socket's rport", srflx("203.0.113.7", "40000", "raddr 192.168.1.20 rport 50001"),
       std::nullopt, std::nullopt},
      {"rport with a plus", srflx("203.0.113.7", "40000", "raddr 192.168.1.20 rport +50000"),
       "candidate:842163049f 1 udp 1677729535 203.0.113.7 50000 typ srflx raddr 192.168.1.20 "
       "rport +50000",
       std::nullopt},
      {"public port with a plus, the same", srflx("203.0.113.7", "+50000"), std::nullopt,
       std::nullopt},
      {"public port with a minus", srflx("203.0.113.7", "-50000"), std::nullopt, std::nullopt},
      {"public port too large", srflx("203.0.113.7", "65536"), std::nullopt, std::nullopt},
      {"shared address, still offered", srflx("100.72.1.9", "40000"),
       "candidate:842163049f 1 udp 1677729535 100.72.1.9 50000 typ srflx raddr 192.168.1.20 "
       "rport 50000 generation 0 ufrag Ab12",
       "shared (CGNAT) IPv4"},
      {"outside the shared block", srflx("100.12.1.9", "50000"), std::nullopt, std::nullopt},
      {"private address, port kept", srflx("10.1.2.3", "50000"), std::nullopt, "private IPv4"},
      {"a name, not an address", srflx("pc.local", "40000"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RecordedLog log;
    webrtc::RTCIceCandidateInit gathered{c.line, "0", uint16_t{0}, "Ab12", std::nullopt};
    const auto extra = fixed_port_extra_candidate(gathered, kFixed, uuid());
    ASSERT_EQ(extra.has_value(), c.extra.has_value()) << c.what;
    if (extra) {
      EXPECT_EQ(extra->candidate, *c.extra) << c.what;
      EXPECT_EQ(extra->sdp_mid, "0") << c.what;
      EXPECT_EQ(extra->sdp_mline_index, 0) << c.what;
      EXPECT_EQ(extra->username_fragment, "Ab12") << c.what;
      EXPECT_EQ(log.count(kOffered, log::Level::Info), 1u) << c.what;
    }
    size_t warnings = 0;
    for (const auto& line : log.lines()) {
      if (line.message.starts_with(kWarningStart)) {
        ++warnings;
        ASSERT_TRUE(c.warning_class) << c.what;
        EXPECT_EQ(line.level, log::Level::Warn);
        EXPECT_EQ(line.message, std::string(kWarningStart) + *c.warning_class +
                                    " address: another router or the carrier is in front of the "
                                    "home router, and a forward on it cannot bring a phone in");
      }
    }
    EXPECT_EQ(warnings, c.warning_class ? 1u : 0u) << c.what;
  }
}

TEST(SessionLocalCandidates, TheExtraOneIsSentAndKeptForARestart) {
  webrtc::RTCIceCandidateInit gathered{srflx("203.0.113.7", "40000"), "0", uint16_t{0}, {}, {}};
  std::vector<webrtc::RTCIceCandidateInit> sent, restart;
  bool open = true;
  SendCandidate send = [&](const webrtc::RTCIceCandidateInit& c) {
    sent.push_back(c);
    return open;
  };
  EXPECT_TRUE(session_local_candidates(gathered, kFixed, &restart, send, uuid()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(restart, sent);
  EXPECT_TRUE(sent[0].candidate.starts_with("candidate:842163049f "));
  // No restart list: only sent; a closed sender is the result.
  open = false;
  EXPECT_FALSE(session_local_candidates(gathered, kFixed, nullptr, send, uuid()));
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(restart.size(), 1u);
  // Nothing to add: nothing sent, and success.
  gathered.candidate = srflx("203.0.113.7", "50000");
  EXPECT_TRUE(session_local_candidates(gathered, kFixed, &restart, send, uuid()));
  EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace kestrovan::session
