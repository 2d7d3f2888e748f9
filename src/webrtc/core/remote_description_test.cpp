// Remote descriptions the core refuses: each is refused with the reader's text and changes
// nothing, so the good description still applies afterwards.
#include <gtest/gtest.h>

#include "webrtc/core/testing/core_test_harness.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;

std::string without_lines(std::string sdp, std::string_view prefix) {
  std::string out;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    end = end == std::string::npos ? sdp.size() : end + 2;
    std::string_view line(sdp.data() + pos, end - pos);
    if (!line.starts_with(prefix))
      out.append(line);
    pos = end;
  }
  return out;
}

std::string replaced(std::string sdp, std::string_view from, std::string_view to) {
  for (size_t at = sdp.find(from); at != std::string::npos; at = sdp.find(from, at + to.size()))
    sdp.replace(at, from.size(), to);
  return sdp;
}

// Everything after the n-th m= line is cut.
std::string first_sections(const std::string& sdp, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i <= n; ++i) {
    at = sdp.find("m=", at + 1);
    if (at == std::string::npos)
      return sdp;
  }
  return sdp.substr(0, at);
}

struct BadDescription {
  const char* name;
  std::string (*mutate)(const std::string&);
  const char* says;  // part of the error text
};

std::string garbage(const std::string&) {
  return "v=0\r\nthis is not SDP\r\n";
}

const BadDescription kBadAnswers[] = {
    {"DoesNotParse", garbage, "line 2"},
    {"NoFingerprint", [](const std::string& s) { return without_lines(s, "a=fingerprint"); },
     "no fingerprint"},
    {"NoRtcpMux", [](const std::string& s) { return without_lines(s, "a=rtcp-mux"); }, "rtcp-mux"},
    {"NotBundled", [](const std::string& s) { return without_lines(s, "a=group:BUNDLE"); },
     "does not bundle"},
    {"FewerSections", [](const std::string& s) { return first_sections(s, 2); }, "media sections"},
    {"NoIceCredentials", [](const std::string& s) { return without_lines(s, "a=ice-ufrag"); },
     "ice-ufrag"},
    {"SetupActpass",
     [](const std::string& s) { return replaced(s, "a=setup:active", "a=setup:actpass"); },
     "setup must be active or passive"},
    {"CodecNotOffered",
     [](const std::string& s) {
       return replaced(replaced(s, "SAVPF 111", "SAVPF 112"), ":111 ", ":112 ");
     },
     "payload type 112 was not offered"},
};

class BadAnswer : public ::testing::TestWithParam<BadDescription> {};

TEST_P(BadAnswer, IsRefusedAndChangesNothing) {
  testing::CorePair pair;
  testing::add_session_media(*pair.a.core);
  auto& core = *pair.a.core;
  auto offer = core.create_offer();
  ASSERT_TRUE(core.set_local_description(*offer, pair.now).ok());
  ASSERT_TRUE(pair.b.core->set_remote_description(*offer, pair.now).ok());
  auto answer = pair.b.core->create_answer();
  ASSERT_TRUE(answer.ok());
  while (core.poll_event()) {
  }

  const std::string bad = GetParam().mutate(answer->sdp);
  ASSERT_NE(bad, answer->sdp);
  auto r = core.set_remote_description({RTCSdpType::Answer, bad}, pair.now);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find(GetParam().says), std::string::npos) << r.error().text;
  // Where the SDP reader refuses, its own text is the error.
  auto parsed = rtc::SessionDescription::parse(bad);
  if (!parsed) {
    EXPECT_EQ(r.error().text, parsed.error());
  } else {
    auto read = rtc::read_answer(*parsed, *rtc::SessionDescription::parse(offer->sdp));
    if (!read) {
      EXPECT_EQ(r.error().text, read.error());
    }
  }
  EXPECT_EQ(core.signaling_state(), RTCSignalingState::HaveLocalOffer);
  EXPECT_FALSE(core.remote_description());
  EXPECT_FALSE(core.remote_ice_parameters());
  EXPECT_EQ(core.can_trickle_ice_candidates(), TrickleSupport::Undetermined);
  EXPECT_FALSE(core.poll_event());
  EXPECT_TRUE(core.set_remote_description(*answer, pair.now).ok());
}

INSTANTIATE_TEST_SUITE_P(Core, BadAnswer, ::testing::ValuesIn(kBadAnswers), [](const auto& info) {
  return std::string(info.param.name);
});

const BadDescription kBadOffers[] = {
    {"DoesNotParse", garbage, "line 2"},
    {"NoRtcpMux", [](const std::string& s) { return without_lines(s, "a=rtcp-mux"); }, "rtcp-mux"},
    {"NoIceCredentials", [](const std::string& s) { return without_lines(s, "a=ice-pwd"); },
     "ice-pwd"},
    {"NoFingerprint", [](const std::string& s) { return without_lines(s, "a=fingerprint"); },
     "fingerprint"},
    {"SetupHoldconn",
     [](const std::string& s) { return replaced(s, "a=setup:actpass", "a=setup:holdconn"); },
     "holdconn"},
    {"DuplicateMid", [](const std::string& s) { return replaced(s, "a=mid:1\r\n", "a=mid:0\r\n"); },
     "the mid is used by an earlier section too"},
    {"MalformedRtpmap",
     [](const std::string& s) { return replaced(s, "a=rtpmap:111 opus/48000/2", "a=rtpmap:111"); },
     "rtpmap"},
};

class BadOffer : public ::testing::TestWithParam<BadDescription> {};

TEST_P(BadOffer, IsRefusedAndChangesNothing) {
  testing::CorePair pair;
  testing::add_session_media(*pair.b.core);
  auto offer = pair.b.core->create_offer();
  ASSERT_TRUE(offer.ok());
  auto& core = *pair.a.core;
  auto r =
      core.set_remote_description({RTCSdpType::Offer, GetParam().mutate(offer->sdp)}, pair.now);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find(GetParam().says), std::string::npos) << r.error().text;
  EXPECT_EQ(core.signaling_state(), RTCSignalingState::Stable);
  EXPECT_EQ(core.transceiver_count(), 0u);
  EXPECT_FALSE(core.remote_description());
  EXPECT_FALSE(core.poll_event());
  EXPECT_TRUE(core.set_remote_description(*offer, pair.now).ok());
  EXPECT_EQ(core.transceiver_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Core, BadOffer, ::testing::ValuesIn(kBadOffers), [](const auto& info) {
  return std::string(info.param.name);
});

// A remote offer the core takes only in part: sections outside the BUNDLE group and kinds it
// has no codec for are rejected in the answer (port 0), and the answer still connects.
TEST(RemoteOffer, SectionsTheCoreDoesNotTakeAreRejectedInTheAnswer) {
  testing::CorePair pair;
  testing::add_session_media(*pair.b.core);
  auto offer = pair.b.core->create_offer();
  ASSERT_TRUE(offer.ok());
  // Audio falls out of the bundle; a text section comes in.
  std::string sdp = replaced(offer->sdp, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 2");
  sdp +=
      "m=text 9 UDP/TLS/RTP/SAVPF 100\r\nc=IN IP4 0.0.0.0\r\na=mid:3\r\na=rtcp-mux\r\n"
      "a=rtpmap:100 t140/1000\r\n";
  auto& core = *pair.a.core;
  auto r = core.set_remote_description({RTCSdpType::Offer, sdp}, pair.now);
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto answer = core.create_answer();
  ASSERT_TRUE(answer.ok());
  EXPECT_NE(answer->sdp.find("a=group:BUNDLE 0 2\r\n"), std::string::npos) << answer->sdp;
  EXPECT_NE(answer->sdp.find("m=audio 0 "), std::string::npos);
  EXPECT_NE(answer->sdp.find("m=text 0 UDP/TLS/RTP/SAVPF 100"), std::string::npos);
  EXPECT_EQ(core.transceiver_count(), 1u);
  ASSERT_TRUE(core.set_local_description(*answer, pair.now).ok());
  EXPECT_EQ(core.signaling_state(), RTCSignalingState::Stable);
}

// RFC 8843: a bundle-only section (port 0 with a=bundle-only inside the group) is taken.
TEST(RemoteOffer, BundleOnlySectionsAreTaken) {
  testing::CorePair pair;
  testing::add_session_media(*pair.b.core);
  auto offer = pair.b.core->create_offer();
  std::string sdp = replaced(offer->sdp, "m=audio 9 ", "m=audio 0 ");
  sdp = replaced(sdp, "a=mid:1\r\n", "a=mid:1\r\na=bundle-only\r\n");
  auto& core = *pair.a.core;
  ASSERT_TRUE(core.set_remote_description({RTCSdpType::Offer, sdp}, pair.now).ok());
  auto answer = core.create_answer();
  EXPECT_NE(answer->sdp.find("a=group:BUNDLE 0 1 2\r\n"), std::string::npos) << answer->sdp;
  EXPECT_EQ(answer->sdp.find("m=audio 0 "), std::string::npos);
  EXPECT_EQ(core.transceiver_count(), 2u);
}

}  // namespace
}  // namespace kestrovan::webrtc
