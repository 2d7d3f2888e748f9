// Two cores in memory: negotiation, ICE with either side offering, ICE restarts.
#include "webrtc/core/peer_connection_core.h"

#include <gtest/gtest.h>

#include "webrtc/core/testing/core_test_harness.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::CorePair;
using testing::events_of;
using testing::Side;

struct OffererCase {
  const char* name;
  bool a_offers;
};

class EitherSideOffers : public ::testing::TestWithParam<OffererCase> {};

TEST_P(EitherSideOffers, NegotiatesAndConnectsIce) {
  CorePair pair;
  testing::add_session_media(*pair.a.core);
  Side& offerer = GetParam().a_offers ? pair.a : pair.b;
  Side& answerer = pair.other(offerer);
  if (!GetParam().a_offers) {
    // The far side offers what the session offers; the session's core answers with its tracks.
    testing::add_session_media(*pair.b.core);
  }
  pair.negotiate(offerer);
  ASSERT_TRUE(pair.run_until([&] { return pair.connected(); }, 10s));

  for (Side* s : {&pair.a, &pair.b}) {
    auto ice = events_of<RTCIceConnectionState>(s->events);
    ASSERT_GE(ice.size(), 2u);
    EXPECT_EQ(ice[0], RTCIceConnectionState::Checking);
    EXPECT_EQ(ice.back(), RTCIceConnectionState::Connected);
    EXPECT_EQ(events_of<RTCIceGatheringState>(s->events),
              (std::vector{RTCIceGatheringState::Gathering, RTCIceGatheringState::Complete}));
    EXPECT_EQ(s->core->signaling_state(), RTCSignalingState::Stable);
    EXPECT_TRUE(s->core->current_local_description());
    EXPECT_TRUE(s->core->current_remote_description());
    EXPECT_FALSE(s->core->pending_local_description());
    EXPECT_EQ(s->core->can_trickle_ice_candidates(), TrickleSupport::True);
  }
  EXPECT_TRUE(offerer.core->ice_is_controlling());
  EXPECT_FALSE(answerer.core->ice_is_controlling());
  // Each side's selected pair names the other's host candidate.
  EXPECT_EQ(pair.a.core->selected_candidate_pair()->remote.port, pair.b.addr.port);
  EXPECT_EQ(pair.b.core->selected_candidate_pair()->remote.port, pair.a.addr.port);
  auto path = pair.a.core->selected_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->local_addr, pair.a.addr);
  EXPECT_EQ(path->peer_addr, pair.b.addr);

  // The session's side: video goes out only, audio both ways, mids in order.
  const auto& core = *pair.a.core;
  ASSERT_GE(core.transceiver_count(), 2u);
  EXPECT_EQ(core.transceiver(0)->mid, "0");
  EXPECT_EQ(core.transceiver(1)->mid, "1");
  EXPECT_EQ(core.transceiver(0)->current_direction, GetParam().a_offers
                                                        ? RTCRtpTransceiverDirection::SendOnly
                                                        : RTCRtpTransceiverDirection::Inactive);
  // Audio goes both ways when the far side sends too; the bare far side only receives.
  EXPECT_EQ(core.transceiver(1)->current_direction, GetParam().a_offers
                                                        ? RTCRtpTransceiverDirection::SendOnly
                                                        : RTCRtpTransceiverDirection::SendRecv);
  EXPECT_EQ(core.transceiver(1)->negotiated_codecs.front().mime_type, "audio/opus");
  // The data section is in both descriptions.
  EXPECT_NE(core.current_local_description()->sdp.find("m=application"), std::string::npos);
  EXPECT_NE(core.current_remote_description()->sdp.find("m=application"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Core,
                         EitherSideOffers,
                         ::testing::Values(OffererCase{"SessionOffers", true},
                                           OffererCase{"FarSideOffers", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerConnectionCore, AnswerMirrorsTheOfferedDirections) {
  CorePair pair;
  testing::add_session_media(*pair.a.core);
  pair.negotiate(pair.a);
  const auto& b = *pair.b.core;
  // The far side made a receive-only transceiver for the video and a receiving one for audio.
  ASSERT_EQ(b.transceiver_count(), 2u);
  EXPECT_EQ(b.transceiver(0)->current_direction, RTCRtpTransceiverDirection::RecvOnly);
  EXPECT_EQ(b.transceiver(0)->negotiated_codecs.size(), 2u);
  EXPECT_EQ(b.transceiver(0)->negotiated_codecs[0].mime_type, "video/AV1");
  EXPECT_EQ(b.transceiver(1)->current_direction, RTCRtpTransceiverDirection::RecvOnly);
  // Its receivers know our tracks by the msid and SSRC of the offer.
  const auto& video = b.transceiver(0)->receiver->track;
  EXPECT_EQ(video.track_id, "app-video");
  EXPECT_EQ(video.stream_id, "app");
  ASSERT_EQ(video.codings.size(), 1u);
  EXPECT_EQ(video.codings[0].ssrc, 1111u);
  EXPECT_EQ(b.transceiver(1)->receiver->track.track_id, "app-audio");
}

std::string ufrag_of(const std::string& sdp) {
  auto d = rtc::SessionDescription::parse(sdp);
  EXPECT_TRUE(d.ok());
  auto ice = rtc::sdp_ice_credentials(*d);
  return ice ? ice->ufrag : std::string();
}

struct RestartCase {
  const char* name;
  bool by_first_offerer;
};

class IceRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(IceRestart, NewCredentialsConnectAgain) {
  CorePair pair;
  testing::add_session_media(*pair.a.core);
  pair.negotiate(pair.a);
  ASSERT_TRUE(pair.run_until([&] { return pair.connected(); }, 10s));
  const auto a_before = *pair.a.core->local_ice_parameters();
  const auto b_before = *pair.b.core->local_ice_parameters();
  pair.a.events.clear();
  pair.b.events.clear();

  Side& restarter = GetParam().by_first_offerer ? pair.a : pair.b;
  restarter.core->restart_ice();
  pair.pump_signalling();
  EXPECT_EQ(events_of<NegotiationNeeded>(restarter.events).size(), 1u);
  auto offer = restarter.core->create_offer();
  ASSERT_TRUE(offer.ok());
  EXPECT_EQ(offer->sdp.find(a_before.username_fragment), std::string::npos);
  EXPECT_EQ(offer->sdp.find(b_before.username_fragment), std::string::npos);
  // Offering again before the restart is applied keeps the same new credentials.
  EXPECT_EQ(ufrag_of(restarter.core->create_offer()->sdp), ufrag_of(offer->sdp));
  pair.negotiate(restarter);
  ASSERT_TRUE(pair.run_until([&] { return pair.connected(); }, 10s));

  const auto a_after = *pair.a.core->local_ice_parameters();
  const auto b_after = *pair.b.core->local_ice_parameters();
  EXPECT_NE(a_after.username_fragment, a_before.username_fragment);
  EXPECT_NE(a_after.password, a_before.password);
  EXPECT_NE(b_after.username_fragment, b_before.username_fragment);
  EXPECT_EQ(pair.b.core->remote_ice_parameters()->username_fragment, a_after.username_fragment);
  EXPECT_EQ(pair.a.core->remote_ice_parameters()->username_fragment, b_after.username_fragment);
  EXPECT_FALSE(pair.a.core->ice_restart_wanted());
  // The restart took the agents through checking back to connected; the restarter controls.
  for (Side* s : {&pair.a, &pair.b}) {
    auto ice = events_of<RTCIceConnectionState>(s->events);
    ASSERT_FALSE(ice.empty());
    EXPECT_EQ(ice.front(), RTCIceConnectionState::Checking);
    EXPECT_EQ(ice.back(), RTCIceConnectionState::Connected);
  }
  EXPECT_TRUE(restarter.core->ice_is_controlling());
  EXPECT_FALSE(pair.other(restarter).core->ice_is_controlling());
}

INSTANTIATE_TEST_SUITE_P(Core,
                         IceRestart,
                         ::testing::Values(RestartCase{"ByTheOfferer", true},
                                           RestartCase{"ByTheAnswerer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeerConnectionCore, RenegotiationWithoutRestartKeepsTheConnection) {
  CorePair pair;
  testing::add_session_media(*pair.a.core);
  pair.negotiate(pair.a);
  ASSERT_TRUE(pair.run_until([&] { return pair.connected(); }, 10s));
  const auto ufrag = pair.a.core->local_ice_parameters()->username_fragment;
  pair.a.events.clear();
  pair.b.events.clear();
  // The far side offers this time (roles of ICE stay as they were).
  pair.negotiate(pair.b);
  pair.run_until([] { return false; }, 2s);
  EXPECT_TRUE(pair.connected());
  EXPECT_EQ(pair.a.core->local_ice_parameters()->username_fragment, ufrag);
  EXPECT_TRUE(events_of<RTCIceConnectionState>(pair.a.events).empty());
  EXPECT_TRUE(pair.a.core->ice_is_controlling());
}

TEST(PeerConnectionCore, LocalDescriptionCarriesGatheredCandidates) {
  CorePair pair;
  testing::add_session_media(*pair.a.core);
  auto offer = pair.a.core->create_offer();
  ASSERT_TRUE(offer.ok());
  ASSERT_TRUE(pair.a.core->set_local_description(*offer, pair.now).ok());
  EXPECT_EQ(pair.a.core->local_description()->sdp.find("a=candidate"), std::string::npos);
  pair.gather(pair.a);
  // In W3C order: negotiation needed (the tracks), the signalling state, then gathering.
  std::vector<std::string> texts;
  while (auto e = pair.a.core->poll_event())
    texts.push_back(core_event_text(*e));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"NegotiationNeeded", "SignalingState(have-local-offer)",
                                      "IceGatheringState(gathering)",
                                      "IceCandidate(1 1 udp 2130706431 10.0.0.1 1000 typ host)",
                                      "IceGatheringState(complete)"}));
  const auto rendered = pair.a.core->local_description()->sdp;
  EXPECT_NE(rendered.find("a=candidate:1 1 udp 2130706431 10.0.0.1 1000 typ host"),
            std::string::npos);
  EXPECT_NE(rendered.find("a=end-of-candidates"), std::string::npos);
  EXPECT_EQ(pair.a.core->local_description()->sdp_type, RTCSdpType::Offer);
  // The local candidate keeps the URL the gatherer gave.
  auto candidates = pair.a.core->local_candidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].url, "host");
  auto init = candidates[0].to_json();
  EXPECT_EQ(init.candidate, "candidate:1 1 udp 2130706431 10.0.0.1 1000 typ host");
  EXPECT_EQ(init.sdp_mid, "");
  EXPECT_EQ(init.sdp_mline_index, 0);
  EXPECT_EQ(init.url, "host");
}

TEST(PeerConnectionCore, CloseRefusesChangesAndKeepsReads) {
  CorePair pair;
  testing::add_session_media(*pair.a.core);
  pair.negotiate(pair.a);
  ASSERT_TRUE(pair.run_until([&] { return pair.connected(); }, 10s));
  pair.pump_signalling();
  pair.a.events.clear();
  ASSERT_TRUE(pair.a.core->close().ok());
  ASSERT_TRUE(pair.a.core->close().ok());
  auto& core = *pair.a.core;
  EXPECT_TRUE(core.is_closed());
  EXPECT_EQ(core.signaling_state(), RTCSignalingState::Closed);
  EXPECT_EQ(core.ice_connection_state(), RTCIceConnectionState::Closed);
  EXPECT_FALSE(core.poll_event());  // W3C close fires nothing
  EXPECT_FALSE(core.create_offer().ok());
  EXPECT_FALSE(core.add_track(testing::track(rtc::MediaKind::Video, "v2", 5)).ok());
  EXPECT_FALSE(core.create_data_channel("x", {}).ok());
  EXPECT_FALSE(core.poll_timeout());
  EXPECT_TRUE(core.current_local_description());
  EXPECT_EQ(core.transceiver_count(), 2u);
}

}  // namespace
}  // namespace kestrovan::webrtc
