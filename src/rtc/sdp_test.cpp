#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include "rtc/sdp_attributes.h"

namespace kestrovan::rtc {
namespace {

// An answer in the form Firefox writes it: LF line ends after the first lines, session-level
// fingerprint and ICE options, "a=sendrecv" at session level, a port range and bandwidth lines.
constexpr std::string_view kFirefoxStyle =
    "v=0\r\n"
    "o=mozilla...THIS_IS_SDPARTA-99.0 4294967296 0 IN IP4 0.0.0.0\r\n"
    "s=-\n"
    "t=0 0\n"
    "a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:"
    "82:93:A4:B5:C6:D7:E8:F9\n"
    "a=group:BUNDLE 0 1\n"
    "a=ice-options:trickle\n"
    "a=msid-semantic:WMS *\n"
    "\n"
    "m=video 9/2 UDP/TLS/RTP/SAVPF 98\n"
    "c=IN IP4 0.0.0.0\n"
    "b=AS:2000\n"
    "a=recvonly\n"
    "a=extmap:3/recvonly urn:ietf:params:rtp-hdrext:sdes:mid\n"
    "a=fmtp:98 profile-id=0\n"
    "a=ice-pwd:0123456789abcdef0123456789abcdef\n"
    "a=ice-ufrag:f00d\n"
    "a=mid:0\n"
    "a=rtcp-fb:98 nack pli\n"
    "a=rtcp-mux\n"
    "a=rtpmap:98 VP9/90000\n"
    "a=setup:active\n"
    "a=ssrc:2233445566 cname:{f4b1}\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=sctp-port:5000\n";

TEST(Sdp, ReadsABrowserDescriptionAndWritesItBackEqual) {
  auto d = SessionDescription::parse(kFirefoxStyle);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->origin.username, "mozilla...THIS_IS_SDPARTA-99.0");
  EXPECT_EQ(d->origin.session_id, "4294967296");
  EXPECT_EQ(d->origin.address, "0.0.0.0");
  ASSERT_EQ(d->timings.size(), 1u);
  EXPECT_EQ(d->first("msid-semantic"), "WMS *");
  ASSERT_EQ(d->media.size(), 2u);
  const auto& video = d->media[0];
  EXPECT_EQ(video.media, "video");
  EXPECT_EQ(video.port, 9);
  EXPECT_EQ(video.port_count, 2);
  EXPECT_EQ(video.formats, std::vector<std::string>{"98"});
  ASSERT_EQ(video.bandwidths.size(), 1u);
  EXPECT_EQ(video.bandwidths[0], (SdpBandwidth{"AS", 2000}));
  EXPECT_TRUE(video.has("rtcp-mux"));
  EXPECT_EQ(video.first("rtcp-mux"), "");
  EXPECT_EQ(video.all("rtpmap"), std::vector<std::string_view>{"98 VP9/90000"});
  EXPECT_EQ(d->media[1].port, 0);

  const std::string written = d->to_string();
  EXPECT_NE(
      written.find("\r\nm=video 9/2 UDP/TLS/RTP/SAVPF 98\r\nc=IN IP4 0.0.0.0\r\nb=AS:2000\r\n"),
      std::string::npos);
  auto again = SessionDescription::parse(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *d);
  EXPECT_EQ(again->to_string(), written);
}

TEST(Sdp, KeepsAttributeValuesExactly) {
  // Chromium writes "a=msid-semantic: WMS" with a space after the colon.
  auto d = SessionDescription::parse(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=msid-semantic: WMS\r\na=flag\r\na=empty:\r\n");
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->attributes.size(), 3u);
  EXPECT_EQ(d->attributes[0], (SdpAttribute{"msid-semantic", " WMS"}));
  EXPECT_EQ(d->attributes[1], (SdpAttribute{"flag", std::nullopt}));
  EXPECT_EQ(d->attributes[2], (SdpAttribute{"empty", ""}));
  EXPECT_NE(d->to_string().find("a=msid-semantic: WMS\r\na=flag\r\na=empty:\r\n"),
            std::string::npos);
}

TEST(Sdp, RefusesDescriptionsItCannotReadSafely) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"empty", "", "the description is empty"},
      {"no v=0 first", "o=- 1 2 IN IP4 127.0.0.1\r\n", "line 1: the description does not begin"},
      {"v=1", "v=1\r\n", "line 1: the description does not begin"},
      {"no o=", "v=0\r\ns=-\r\nt=0 0\r\n", "the description has no o= line"},
      {"no s=", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\nt=0 0\r\n", "the description has no s= line"},
      {"o= with five fields", "v=0\r\no=- 1 2 IN IP4\r\n", "line 2: a malformed o= line"},
      {"not type=value", "v=0\r\nhello\r\n", "line 2: not a <type>=<value> line"},
      {"unknown type letter", "v=0\r\nx=1\r\n", "line 2: unknown line type 'x'"},
      {"m= without port", "v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\ns=-\r\nm=audio x RTP/AVP 0\r\n",
       "line 4: a malformed m= line"},
      {"port above 65535", "v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\ns=-\r\nm=audio 65536 RTP/AVP 0\r\n",
       "line 4: a malformed m= line"},
      {"t= inside media",
       "v=0\r\no=- 1 2 IN IP4 1.2.3.4\r\ns=-\r\nm=audio 9 RTP/AVP 0\r\nt=0 0\r\n",
       "line 5: a malformed t= line"},
      {"c= with two fields", "v=0\r\nc=IN IP4\r\n", "line 2: a malformed c= line"},
      {"b= without value", "v=0\r\nb=AS:\r\n", "line 2: a malformed b= line"},
      {"r= before t=", "v=0\r\nr=7d 1h 0 25h\r\n", "line 2: an r= line without its t= line"},
      {"empty a=", "v=0\r\na=\r\n", "line 2: an empty a= line"},
  };
  for (const auto& c : cases) {
    auto d = SessionDescription::parse(c.text);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().starts_with(c.error)) << c.name << ": " << d.error();
  }
}

TEST(SdpAttributes, ParseAndWriteBack) {
  struct Case {
    std::string_view value;
    std::string_view written;  // empty: the value itself
  };
  const Case rtpmaps[] = {
      {"111 opus/48000/2", ""}, {"45 AV1/90000", ""}, {"98  VP9/90000", "98 VP9/90000"}};
  for (const auto& c : rtpmaps) {
    auto m = SdpRtpMap::parse(c.value);
    ASSERT_TRUE(m) << c.value;
    EXPECT_EQ(m->to_string(), c.written.empty() ? c.value : c.written);
  }
  auto opus = SdpRtpMap::parse("111 opus/48000/2");
  EXPECT_EQ(opus->channels, 2);
  EXPECT_EQ(opus->clock_rate, 48000u);

  auto fb = SdpRtcpFb::parse("* transport-cc");
  ASSERT_TRUE(fb);
  EXPECT_FALSE(fb->payload_type);
  EXPECT_EQ(fb->feedback, (RtcpFeedback{"transport-cc", ""}));
  EXPECT_EQ(SdpRtcpFb::parse("98 nack pli")->to_string(), "98 nack pli");
  EXPECT_EQ(SdpRtcpFb::parse("98 ccm fir")->feedback, (RtcpFeedback{"ccm", "fir"}));

  auto ext = SdpExtmap::parse("4/sendonly urn:3gpp:video-orientation");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->extension.id, 4);
  EXPECT_EQ(ext->extension.direction, ExtmapDirection::SendOnly);
  EXPECT_EQ(ext->to_string(), "4/sendonly urn:3gpp:video-orientation");

  auto fp = SdpFingerprint::parse("SHA-256 ab:cd:EF");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->to_string(), "sha-256 AB:CD:EF");

  auto ssrc = SdpSsrc::parse("3735928559 msid:stream track");
  ASSERT_TRUE(ssrc);
  EXPECT_EQ(ssrc->ssrc, 3735928559u);
  EXPECT_EQ(ssrc->attribute, "msid");
  EXPECT_EQ(ssrc->value, "stream track");
  EXPECT_EQ(SdpSsrcGroup::parse("FID 1 2")->ssrcs, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(SdpMsid::parse("- {abc}")->stream_id, "-");
  EXPECT_EQ(SdpGroup::parse("BUNDLE 0 1 2")->mids, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(parse_dtls_setup("actpass"), DtlsSetup::ActPass);
}

TEST(SdpAttributes, RefuseValuesOutsideTheirGrammar) {
  EXPECT_FALSE(SdpRtpMap::parse("128 VP9/90000"));  // payload types are 7 bits
  EXPECT_FALSE(SdpRtpMap::parse("98 VP9"));         // no clock rate
  EXPECT_FALSE(SdpRtpMap::parse("98 VP9/x"));
  EXPECT_FALSE(SdpRtpMap::parse("98 /90000"));
  EXPECT_FALSE(SdpFmtp::parse("x profile-id=0"));
  EXPECT_FALSE(SdpRtcpFb::parse("98"));
  EXPECT_FALSE(SdpExtmap::parse("0 urn:x"));    // id 0 is padding
  EXPECT_FALSE(SdpExtmap::parse("256 urn:x"));  // beyond the two-byte form
  EXPECT_FALSE(SdpExtmap::parse("1/upwards urn:x"));
  EXPECT_FALSE(SdpExtmap::parse("1"));
  EXPECT_FALSE(SdpFingerprint::parse("sha-256 AB:CD:E"));
  EXPECT_FALSE(SdpFingerprint::parse("sha-256 AB-CD"));
  EXPECT_FALSE(SdpFingerprint::parse("sha-256"));
  EXPECT_FALSE(SdpSsrc::parse("4294967296 cname:x"));  // beyond 32 bits
  EXPECT_FALSE(SdpSsrc::parse("1"));
  EXPECT_FALSE(SdpSsrcGroup::parse("FID 1 x"));
  EXPECT_FALSE(SdpMsid::parse("a b c"));
  EXPECT_FALSE(parse_dtls_setup("both"));
}

}  // namespace
}  // namespace kestrovan::rtc
