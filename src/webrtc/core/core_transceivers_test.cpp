// Transceivers, senders and receivers as the handles of the driver layer use them.
#include <gtest/gtest.h>

#include "webrtc/core/testing/core_test_harness.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using D = RTCRtpTransceiverDirection;
using testing::track;

class Transceivers : public ::testing::Test {
 protected:
  SteadyTime now = SteadyTime{} + 1h;
  std::unique_ptr<PeerConnectionCore> core = testing::make_core(now);

  std::vector<CoreEvent> events() {
    std::vector<CoreEvent> out;
    while (auto e = core->poll_event())
      out.push_back(*e);
    return out;
  }
  size_t negotiation_needed() { return testing::events_of<NegotiationNeeded>(events()).size(); }
};

TEST_F(Transceivers, AddTrackReusesOnlyAnUnusedTransceiverOfItsKind) {
  auto video = core->add_track(track(rtc::MediaKind::Video, "v1", 10));
  ASSERT_TRUE(video.ok());
  EXPECT_FALSE(core->add_track(track(rtc::MediaKind::Video, "v1", 11)).ok());  // added already
  ASSERT_TRUE(core->remove_track({*video}).ok());
  EXPECT_EQ(core->transceiver(*video)->direction, D::RecvOnly);
  EXPECT_FALSE(core->transceiver(*video)->sender);
  // Never sent: the same transceiver takes the next video track and sends again.
  EXPECT_EQ(core->add_track(track(rtc::MediaKind::Video, "v2", 12)).value(), *video);
  EXPECT_EQ(core->transceiver(*video)->direction, D::SendRecv);
  // Audio gets its own.
  EXPECT_EQ(core->add_track(track(rtc::MediaKind::Audio, "a1", 13)).value(), 1u);
  auto recvonly = core->add_transceiver_from_kind(rtc::MediaKind::Audio, {D::RecvOnly, {}});
  EXPECT_EQ(recvonly.value(), 2u);
  EXPECT_FALSE(core->transceiver(2)->sender);
  EXPECT_TRUE(core->transceiver(2)->receiver);
  EXPECT_FALSE(core->check_sender({2}).ok());
  EXPECT_TRUE(core->check_receiver({2}).ok());
  // A transceiver that has sent is not reused once its track is removed.
  testing::CorePair pair;
  auto t = pair.a.core->add_track(track(rtc::MediaKind::Video, "v", 20));
  pair.negotiate(pair.a);
  ASSERT_TRUE(pair.a.core->remove_track({*t}).ok());
  EXPECT_EQ(pair.a.core->add_track(track(rtc::MediaKind::Video, "v-next", 21)).value(), 1u);
}

TEST_F(Transceivers, FromKindDescribesTheTrackOfASendingTransceiver) {
  auto index = core->add_transceiver_from_kind(rtc::MediaKind::Video, {D::SendOnly, {}});
  ASSERT_TRUE(index.ok());
  const auto& sender = *core->transceiver(*index)->sender;
  EXPECT_EQ(sender.track.kind, rtc::MediaKind::Video);
  EXPECT_FALSE(sender.track.track_id.empty());
  ASSERT_EQ(sender.track.codings.size(), 1u);
  EXPECT_EQ(sender.track.codings[0].codec.mime_type, "video/AV1");
  ASSERT_TRUE(sender.track.codings[0].ssrc);
  EXPECT_EQ(sender.track.codings[0].ssrc, sender.encodings[0].ssrc);
  EXPECT_EQ(sender.stream_ids, std::vector<std::string>{sender.track.stream_id});
}

TEST_F(Transceivers, SenderChecksFollowTheDirection) {
  ASSERT_TRUE(core->add_track(track(rtc::MediaKind::Video, "v", 10)).ok());
  EXPECT_TRUE(core->sender_parameters({0}).ok());
  ASSERT_TRUE(core->set_direction(0, D::RecvOnly).ok());
  auto refused = core->sender_parameters({0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "RTPSender not existed");
  EXPECT_TRUE(core->check_receiver({0}).ok());
  ASSERT_TRUE(core->set_direction(0, D::SendRecv).ok());
  EXPECT_TRUE(core->sender_parameters({0}).ok());
  ASSERT_TRUE(core->set_direction(0, D::Inactive).ok());
  EXPECT_EQ(core->check_receiver({0}).error().text, "RTPReceiver not existed");
  EXPECT_EQ(core->check_transceiver(5).error().text, "RTPTransceiver not existed");
  EXPECT_EQ(core->check_sender({5}).error().text, "RTPSender not existed");
  EXPECT_FALSE(core->transceiver(5));
}

TEST_F(Transceivers, SetParametersRefusesChangedEncodingsAndSmallScales) {
  ASSERT_TRUE(core->add_track(track(rtc::MediaKind::Video, "v", 10)).ok());
  ASSERT_TRUE(core->add_track(track(rtc::MediaKind::Audio, "a", 11)).ok());
  auto p = *core->sender_parameters({0});
  ASSERT_EQ(p.encodings.size(), 1u);
  EXPECT_EQ(p.encodings[0].ssrc, 10u);
  EXPECT_EQ(p.rtp.codecs.size(), 2u);
  EXPECT_FALSE(p.rtp.rtcp.cname.empty());
  ASSERT_EQ(p.rtp.header_extensions.size(), 1u);
  EXPECT_EQ(p.rtp.header_extensions[0].id, 1);

  struct Case {
    const char* name;
    size_t sender;
    void (*change)(RTCRtpSendParameters&);
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"another encoding", 0, [](auto& q) { q.encodings.emplace_back(); },
       "Invalid modification error"},
      {"no encoding", 0, [](auto& q) { q.encodings.clear(); }, "Invalid modification error"},
      {"a changed rid", 0, [](auto& q) { q.encodings[0].rid = "h"; }, "Invalid modification error"},
      {"video scaled by 0.5", 0, [](auto& q) { q.encodings[0].scale_resolution_down_by = 0.5; },
       "Range error: scale_resolution_down_by must not be below 1.0"},
      {"video scaled by 2", 0, [](auto& q) { q.encodings[0].scale_resolution_down_by = 2.0; },
       nullptr},
      {"audio scaled by 0.5", 1, [](auto& q) { q.encodings[0].scale_resolution_down_by = 0.5; },
       nullptr},
      {"a bitrate limit", 0, [](auto& q) { q.encodings[0].max_bitrate = 500'000; }, nullptr},
  };
  for (const auto& c : cases) {
    auto q = *core->sender_parameters({c.sender});
    c.change(q);
    auto r = core->sender_set_parameters({c.sender}, q);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text, c.error) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(core->sender_parameters({c.sender})->encodings, q.encodings) << c.name;
    }
  }
}

TEST_F(Transceivers, ReplaceTrackAndSetStreams) {
  ASSERT_TRUE(core->add_track(track(rtc::MediaKind::Video, "v", 10)).ok());
  auto other_kind = core->sender_replace_track({0}, track(rtc::MediaKind::Audio, "a", 11));
  ASSERT_FALSE(other_kind.ok());
  EXPECT_EQ(other_kind.error().text, "new track must be of the same kind as previous");
  EXPECT_EQ(core->transceiver(0)->sender->track.track_id, "v");
  auto next = track(rtc::MediaKind::Video, "v2", 12);
  next.stream_id = "other";
  ASSERT_TRUE(core->sender_replace_track({0}, next).ok());
  EXPECT_EQ(core->transceiver(0)->sender->track.track_id, "v2");
  EXPECT_EQ(core->transceiver(0)->sender->stream_ids, std::vector<std::string>{"other"});
  // The SSRC stays the sender's.
  EXPECT_EQ(core->sender_parameters({0})->encodings[0].ssrc, 10u);

  ASSERT_TRUE(core->sender_set_streams({0}, {"s1", "s2"}).ok());
  EXPECT_EQ(core->transceiver(0)->sender->stream_ids, (std::vector<std::string>{"s1", "s2"}));
  ASSERT_TRUE(core->sender_set_streams({0}, {}).ok());
  EXPECT_EQ(core->transceiver(0)->sender->stream_ids, std::vector<std::string>{"other"});
}

TEST_F(Transceivers, CapabilitiesAndCodecPreferences) {
  EXPECT_FALSE(core->sender_capabilities(std::nullopt));
  EXPECT_FALSE(core->receiver_capabilities(std::nullopt));
  auto video = core->sender_capabilities(rtc::MediaKind::Video);
  ASSERT_TRUE(video);
  ASSERT_EQ(video->codecs.size(), 2u);
  EXPECT_EQ(video->codecs[0].mime_type, "video/AV1");
  EXPECT_EQ(video->header_extensions.size(), 1u);
  EXPECT_EQ(core->receiver_capabilities(rtc::MediaKind::Audio)->codecs.size(), 1u);

  ASSERT_TRUE(core->add_track(track(rtc::MediaKind::Video, "v", 10)).ok());
  // VP9 first: the offer lists the codecs in that order.
  ASSERT_TRUE(core->set_codec_preferences(0, {testing::vp9_codec(), testing::av1_codec()}).ok());
  auto offer = core->create_offer();
  EXPECT_NE(offer->sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 98 45\r\n"), std::string::npos)
      << offer->sdp;
  rtc::RtpCodecParameters h264{"video/H264", 90000, 0, "", {}, 102};
  auto refused = core->set_codec_preferences(0, {h264});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("video/H264"), std::string::npos);
  // VP9 4:4:4 is another codec than the registered profile 0.
  auto profile_1 = testing::vp9_codec();
  profile_1.sdp_fmtp_line = "profile-id=1";
  EXPECT_FALSE(core->set_codec_preferences(0, {profile_1}).ok());
  ASSERT_TRUE(core->set_codec_preferences(0, {}).ok());
  EXPECT_NE(core->create_offer()->sdp.find("SAVPF 45 98\r\n"), std::string::npos);
}

TEST_F(Transceivers, StopRejectsTheSectionAndTheTrailingTransceiverGoes) {
  testing::CorePair pair;
  testing::add_session_media(*pair.a.core);
  pair.negotiate(pair.a);
  auto& a = *pair.a.core;
  ASSERT_TRUE(a.stop_transceiver(1).ok());
  EXPECT_EQ(a.transceiver(1)->direction, D::Inactive);
  EXPECT_FALSE(a.check_sender({1}).ok());
  auto offer = a.create_offer();
  EXPECT_NE(offer->sdp.find("m=audio 0 "), std::string::npos) << offer->sdp;
  EXPECT_NE(offer->sdp.find("a=group:BUNDLE 0 2\r\n"), std::string::npos);
  pair.negotiate(pair.a);
  EXPECT_EQ(a.transceiver_count(), 1u);
  EXPECT_TRUE(a.check_sender({0}).ok());
  // The section stays in later offers, rejected, with its mid.
  auto later = a.create_offer();
  EXPECT_NE(later->sdp.find("m=audio 0 "), std::string::npos);
  EXPECT_NE(later->sdp.find("a=mid:1\r\n"), std::string::npos);
  // A new transceiver gets a new section and a new mid.
  ASSERT_TRUE(a.add_track(track(rtc::MediaKind::Audio, "a2", 77)).ok());
  EXPECT_NE(a.create_offer()->sdp.find("a=mid:3\r\n"), std::string::npos);
}

TEST_F(Transceivers, NegotiationNeededFollowsW3cRules) {
  ASSERT_TRUE(core->add_track(track(rtc::MediaKind::Video, "v", 10)).ok());
  EXPECT_EQ(negotiation_needed(), 1u);
  ASSERT_TRUE(core->add_track(track(rtc::MediaKind::Audio, "a", 11)).ok());
  EXPECT_EQ(negotiation_needed(), 0u);  // still needed: no second event

  testing::CorePair pair;
  auto& a = *pair.a.core;
  testing::add_session_media(a);
  pair.negotiate(pair.a);
  pair.pump_signalling();
  pair.a.events.clear();
  ASSERT_TRUE(a.set_direction(1, D::RecvOnly).ok());
  pair.pump_signalling();
  EXPECT_EQ(testing::events_of<NegotiationNeeded>(pair.a.events).size(), 1u);
  // Back to what was negotiated: no longer needed, and no event.
  pair.a.events.clear();
  ASSERT_TRUE(a.set_direction(1, D::SendRecv).ok());
  ASSERT_TRUE(a.sender_set_streams({1}, {"another"}).ok());
  pair.pump_signalling();
  EXPECT_EQ(testing::events_of<NegotiationNeeded>(pair.a.events).size(), 1u);
  pair.negotiate(pair.a);
  pair.a.events.clear();
  pair.pump_signalling();
  EXPECT_TRUE(testing::events_of<NegotiationNeeded>(pair.a.events).empty());
}

TEST_F(Transceivers, DataChannelsAreRecordedAndOffered) {
  EXPECT_FALSE(
      core->create_data_channel("x", {.max_packet_life_time = 10, .max_retransmits = 1}).ok());
  EXPECT_FALSE(core->create_data_channel("x", {.negotiated = true}).ok());
  EXPECT_FALSE(core->create_data_channel(std::string(65536, 'x'), {}).ok());
  auto id = core->create_data_channel("input", {});
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(core->has_data_channel(*id));
  EXPECT_FALSE(core->has_data_channel(*id + 1));
  EXPECT_EQ(core->data_channels().front().label, "input");
  EXPECT_EQ(negotiation_needed(), 1u);
  EXPECT_NE(core->create_offer()->sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"),
            std::string::npos);
}

}  // namespace
}  // namespace kestrovan::webrtc
