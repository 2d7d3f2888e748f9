#include "rtc/sdp_jsep.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rtc/testing/sdp_test_offer.h"

namespace kestrovan::rtc {
namespace {

using sdp_testing::session_offer;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string testdata(std::string_view name) {
  const char* root = std::getenv("KESTROVAN_SOURCE_DIR");
  return fmt::format("{}/src/rtc/testdata/{}", root ? root : KESTROVAN_SOURCE_DIR, name);
}

TEST(JsepOffer, WritesTheSessionOffer) {
  const std::string text = write_offer(session_offer()).to_string();
  for (std::string_view expected : {
           "v=0\r\no=- 4611686018427387903 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
           "a=group:BUNDLE 0 1 2\r\n",
           "a=msid-semantic: WMS kestrovan-0b6a1f kestrovan-audio-0b6a1f\r\n",
           "m=video 9 UDP/TLS/RTP/SAVPF 45 98\r\nc=IN IP4 0.0.0.0\r\n",
           "a=setup:actpass\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=mid:0\r\n",
           "a=extmap:1 urn:3gpp:video-orientation\r\n",
           "a=sendonly\r\na=msid:kestrovan-0b6a1f app-video\r\na=rtcp-mux\r\na=rtcp-rsize\r\n",
           "a=rtpmap:45 AV1/90000\r\na=rtcp-fb:45 nack\r\na=rtcp-fb:45 nack pli\r\n"
           "a=rtcp-fb:45 transport-cc\r\na=fmtp:45 level-idx=5;profile=0;tier=0\r\n",
           "a=ssrc:439041101 cname:kestrovan\r\na=ssrc:439041101 msid:kestrovan-0b6a1f "
           "app-video\r\n",
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
           "a=rtpmap:111 opus/48000/2\r\n",
           "a=fmtp:111 minptime=10;useinbandfec=1\r\n",
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
           "a=sctp-port:5000\r\na=max-message-size:262144\r\n",
           "a=candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host\r\na=end-of-candidates\r\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
  // The candidates go once, into the section that carries the bundled transport.
  EXPECT_EQ(text.find("a=candidate:"), text.rfind("a=candidate:"));
  EXPECT_LT(text.find("a=candidate:"), text.find("m=audio"));
}

TEST(JsepOffer, ReadsBackAsWritten) {
  const auto offer = session_offer();
  auto parsed = SessionDescription::parse(write_offer(offer).to_string());
  ASSERT_TRUE(parsed) << parsed.error();
  auto view = read_description(*parsed);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->bundle_mids(), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(view->sections.size(), 3u);
  const auto& video = view->sections[0];
  const auto& offered = std::get<OfferRtpSection>(offer.sections[0]);
  EXPECT_EQ(video.codecs, offered.codecs);
  EXPECT_EQ(video.header_extensions, offered.header_extensions);
  EXPECT_EQ(video.direction, MediaDirection::SendOnly);
  EXPECT_EQ(video.ice, offer.ice);
  EXPECT_EQ(video.fingerprints, offer.fingerprints);
  EXPECT_EQ(video.setup, DtlsSetup::ActPass);
  ASSERT_EQ(video.sources.size(), 1u);
  EXPECT_EQ(video.sources[0].cname, "kestrovan");
  EXPECT_EQ(video.sources[0].msid, (SdpMsid{"kestrovan-0b6a1f", "app-video"}));
  EXPECT_EQ(view->sections[1].codecs, std::get<OfferRtpSection>(offer.sections[1]).codecs);
  EXPECT_EQ(view->sections[2].sctp_port, kDefaultSctpPort);
  EXPECT_EQ(view->sections[2].max_message_size, kDefaultMaxMessageSize);
  EXPECT_EQ(video.candidates,
            std::vector<std::string>{"1 1 udp 2130706431 127.0.0.1 50000 typ host"});
  EXPECT_TRUE(video.end_of_candidates);
  EXPECT_TRUE(sdp_offers_trickle(*parsed));
}

// An answer rejecting the video section: setup active, the rejected section echoes the offer's
// media and formats on port 0 without a transport, stays out of the bundle, and the candidates
// move to the first accepted section.
TEST(JsepAnswer, WritesRejectedSectionsAndTheAnswerersSetup) {
  auto answer = session_offer();
  answer.setup = DtlsSetup::Active;
  answer.sections[0] = OfferRejectedSection{"video", std::string(kRtpProtocol), {"45", "98"}, "0"};
  const std::string text = write_answer(answer).to_string();
  EXPECT_NE(text.find("a=group:BUNDLE 1 2\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("m=video 0 UDP/TLS/RTP/SAVPF 45 98\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
                      "m=audio"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("a=setup:actpass"), std::string::npos);
  EXPECT_LT(text.find("a=candidate:"), text.find("m=application"));
  EXPECT_GT(text.find("a=candidate:"), text.find("m=audio"));
  auto parsed = SessionDescription::parse(text);
  ASSERT_TRUE(parsed);
  auto view = read_description(*parsed);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->sections[0].rejected);
  EXPECT_EQ(view->sections[1].setup, DtlsSetup::Active);
  // A rejected section without formats still writes one.
  answer.sections[2] = OfferRejectedSection{"application", std::string(kSctpProtocol), {}, "2"};
  EXPECT_NE(
      write_answer(answer).to_string().find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel"),
      std::string::npos);
}

SessionDescription parsed_offer() {
  auto d = SessionDescription::parse(write_offer(session_offer()).to_string());
  EXPECT_TRUE(d);
  return *d;
}

// Chromium's answer to session_offer(), stored by running the offer through Chromium (see the
// SdpChromium test, which repeats this against the installed browser).
std::string chromium_answer() {
  return read_file(testdata("sdp_chromium_answer.txt"));
}

TEST(JsepAnswer, ReadsChromiumsAnswer) {
  auto answer = SessionDescription::parse(chromium_answer());
  ASSERT_TRUE(answer) << answer.error();
  auto view = read_answer(*answer, parsed_offer());
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->bundle_mids(), (std::vector<std::string>{"0", "1", "2"}));
  const auto* video = view->section("0");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->direction, MediaDirection::RecvOnly);
  ASSERT_FALSE(video->codecs.empty());
  EXPECT_EQ(video->codecs[0].mime_type, "video/AV1");
  EXPECT_EQ(video->codecs[0].payload_type, 45);
  EXPECT_EQ(video->setup, DtlsSetup::Active);
  ASSERT_EQ(video->fingerprints.size(), 1u);
  EXPECT_EQ(video->fingerprints[0].hash_function, "sha-256");
  ASSERT_TRUE(video->ice);
  EXPECT_GE(video->ice->ufrag.size(), 4u);
  EXPECT_GE(video->ice->pwd.size(), 22u);
  const auto* audio = view->section("1");
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(audio->codecs.size(), 1u);
  EXPECT_EQ(audio->codecs[0].mime_type, "audio/opus");
  EXPECT_EQ(audio->codecs[0].channels, 2);
  const auto* data = view->section("2");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->sctp_port, 5000);
  EXPECT_TRUE(data->max_message_size);
  EXPECT_EQ(sdp_ice_credentials(*answer), video->ice);
  // Chromium puts its host candidates into the first, bundled section.
  EXPECT_EQ(video->candidates.size(), 2u);
  EXPECT_TRUE(view->sections[1].candidates.empty());
}

TEST(JsepOffer, WritesEachPayloadTypeOnceAndNoSourcesForARecvonlySection) {
  auto offer = sdp_testing::session_offer();
  auto& video = std::get<OfferRtpSection>(offer.sections[0]);
  video.codecs.push_back({"video/VP9", 90000, 0, "profile-id=1", {}, 98});
  auto& audio = std::get<OfferRtpSection>(offer.sections[1]);
  audio.direction = MediaDirection::RecvOnly;
  audio.sources.clear();
  const std::string text = write_offer(offer).to_string();
  EXPECT_NE(text.find("m=video 9 UDP/TLS/RTP/SAVPF 45 98\r\n"), std::string::npos);
  EXPECT_EQ(text.find("profile-id=1"), std::string::npos);
  EXPECT_EQ(text.find("msid:kestrovan-audio"), std::string::npos);
  EXPECT_EQ(text.find("a=ssrc:1584361601"), std::string::npos);
  EXPECT_NE(text.find("a=recvonly"), std::string::npos);
}

TEST(JsepDescription, ReadsTheDataSectionInBothForms) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  auto current = SessionDescription::parse(
      head +
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5001\r\n"
      "a=max-message-size:1073741823\r\n");
  auto older = SessionDescription::parse(
      head + "m=application 9 DTLS/SCTP 5002\r\na=sctpmap:5002 webrtc-datachannel 1024\r\n");
  auto bad = SessionDescription::parse(
      head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:70000\r\n");
  ASSERT_TRUE(current && older && bad);
  auto a = read_description(*current);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->sections[0].sctp_port, 5001);
  EXPECT_EQ(a->sections[0].max_message_size, 1073741823u);
  auto b = read_description(*older);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->sections[0].sctp_port, 5002);
  EXPECT_FALSE(b->sections[0].max_message_size);
  auto c = read_description(*bad);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "media section 0: a malformed sctp-port");
}

std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// The text without the first line that begins with prefix.
std::string drop_first_line(std::string text, std::string_view prefix) {
  auto at = text.find(fmt::format("\r\n{}", prefix));
  EXPECT_NE(at, std::string::npos) << prefix;
  if (at != std::string::npos)
    text.erase(at, text.find("\r\n", at + 2) - at);
  return text;
}

TEST(JsepAnswer, RefusesAnswersThatDoNotAnswerTheOffer) {
  const std::string good = chromium_answer();
  struct Case {
    const char* name;
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {"a section missing", good.substr(0, good.find("m=application")),
       "the answer has 2 media sections, the offer 3"},
      {"another mid", replace(good, "a=mid:1\r\n", "a=mid:7\r\n"),
       "media section 1 (mid \"1\"): the answer has mid \"7\""},
      {"setup actpass", replace(good, "a=setup:active", "a=setup:actpass"),
       "media section 0 (mid \"0\"): setup must be active or passive in an answer"},
      {"no rtcp-mux", replace(good, "a=rtcp-mux\r\n", ""),
       "media section 0 (mid \"0\"): the answer does not use rtcp-mux"},
      {"sendonly to sendonly", replace(good, "a=recvonly", "a=sendonly"),
       "media section 0 (mid \"0\"): sendonly does not answer sendonly"},
      {"payload type not offered",
       replace(good, "m=audio 9 UDP/TLS/RTP/SAVPF 111", "m=audio 9 UDP/TLS/RTP/SAVPF 111 0"),
       "media section 1 (mid \"1\"): payload type 0 was not offered"},
      {"malformed fingerprint", replace(good, "a=fingerprint:sha-256 ", "a=fingerprint:sha-256 Z"),
       "reading the answer: media section 0: a malformed fingerprint"},
      {"no fingerprint", drop_first_line(good, "a=fingerprint:"),
       "media section 0 (mid \"0\"): no fingerprint"},
      {"no ice-pwd", drop_first_line(good, "a=ice-pwd:"),
       "media section 0 (mid \"0\"): no ice-ufrag and ice-pwd"},
      {"extension id not offered",
       replace(good, "a=extmap:1 urn:3gpp:video-orientation",
               "a=extmap:9 urn:3gpp:video-orientation"),
       "media section 0 (mid \"0\"): extension 9 (urn:3gpp:video-orientation) was not offered"},
      {"data without sctp-port", drop_first_line(good, "a=sctp-port:"),
       "media section 2 (mid \"2\"): no sctp-port"},
      {"bundling a new mid", replace(good, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 1 2 9"),
       "the answer bundles mid \"9\", which the offer does not"},
  };
  for (const auto& c : cases) {
    auto answer = SessionDescription::parse(c.text);
    ASSERT_TRUE(answer) << c.name;
    auto view = read_answer(*answer, parsed_offer());
    ASSERT_FALSE(view) << c.name;
    EXPECT_EQ(view.error(), c.error) << c.name;
  }
  // A rejected section needs no transport.
  auto rejected = SessionDescription::parse(
      replace(good, "m=application 9 UDP/DTLS/SCTP", "m=application 0 UDP/DTLS/SCTP"));
  ASSERT_TRUE(rejected);
  auto view = read_answer(*rejected, parsed_offer());
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->section("2")->rejected);
}

TEST(JsepDescription, IceCredentialsComeFromSessionThenActiveThenInactiveSections) {
  struct Case {
    const char* name;
    std::string_view body;
    std::optional<IceCredentials> expected;
  };
  const Case cases[] = {
      {"session level wins",
       "a=ice-ufrag:S\r\na=ice-pwd:SP\r\nm=audio 9 RTP/AVP 0\r\na=ice-ufrag:M\r\na=ice-pwd:MP\r\n",
       IceCredentials{"S", "SP"}},
      {"first section that is not inactive",
       "m=audio 9 RTP/AVP 0\r\na=inactive\r\na=ice-ufrag:I\r\na=ice-pwd:IP\r\n"
       "m=video 9 RTP/AVP 96\r\na=ice-ufrag:V\r\na=ice-pwd:VP\r\n",
       IceCredentials{"V", "VP"}},
      {"an inactive section when no other has them",
       "m=audio 9 RTP/AVP 0\r\na=inactive\r\na=ice-ufrag:I\r\na=ice-pwd:IP\r\n",
       IceCredentials{"I", "IP"}},
      {"each attribute on its own", "a=ice-ufrag:S\r\nm=audio 9 RTP/AVP 0\r\na=ice-pwd:MP\r\n",
       IceCredentials{"S", "MP"}},
      {"no password anywhere", "a=ice-ufrag:S\r\nm=audio 9 RTP/AVP 0\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = SessionDescription::parse(
        fmt::format("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n{}", c.body));
    ASSERT_TRUE(d) << c.name << ": " << d.error();
    EXPECT_EQ(sdp_ice_credentials(*d), c.expected) << c.name;
  }
}

TEST(JsepDescription, SdpTypeNames) {
  for (auto [type, name] : {std::pair{SdpType::Unspecified, "Unspecified"},
                            {SdpType::Offer, "offer"},
                            {SdpType::Pranswer, "pranswer"},
                            {SdpType::Answer, "answer"},
                            {SdpType::Rollback, "rollback"}}) {
    EXPECT_EQ(sdp_type_name(type), name);
    EXPECT_EQ(parse_sdp_type(name), type);
  }
  EXPECT_EQ(parse_sdp_type("Offer"), SdpType::Unspecified);
}

}  // namespace
}  // namespace kestrovan::rtc
