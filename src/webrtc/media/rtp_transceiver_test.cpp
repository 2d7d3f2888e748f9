// Transceiver, sender and receiver handles and the transport views over a core: each operation
// answers while what its handle names exists in the required form, and the same handle works
// again once it does.
#include <gtest/gtest.h>

#include "webrtc/media/testing/media_test_support.h"
#include "webrtc/media/rtp_transceiver.h"
#include "webrtc/media/transport_views.h"

namespace kestrovan::webrtc {
namespace {

using D = RTCRtpTransceiverDirection;
using testing::await;

std::shared_ptr<LocalRtpTrack> local_track(rtc::MediaKind kind, std::string id, uint32_t ssrc) {
  return new_local_rtp_track(testing::track(kind, std::move(id), ssrc));
}

std::shared_ptr<RemoteRtpTrack> remote_track(PeerConnectionShared& shared) {
  auto [tx, rx] = channel<RTCTrackEvent>(kQueueCapacity);
  return track_remote_new(track_description_new("s", "r", "r", rtc::MediaKind::Audio, {}), {0},
                          shared.commands, rx);
}

template <class T>
std::string error_of(const Result<T, WebrtcError>& r) {
  return r.ok() ? "ok" : r.error().text;
}

class TransceiverTest : public ::testing::Test {
 public:
  explicit TransceiverTest(std::unique_ptr<PeerConnectionCore> core = nullptr)
      : f(core ? std::move(core) : testing::make_core(SteadyTime{} + std::chrono::hours(1))) {}

  testing::SharedFixture f;
  AsyncRuntime& rt = *f.runtime;

  size_t add_track(const std::shared_ptr<LocalRtpTrack>& track) {
    TrackDescription d = await(*f.runtime, track->description());
    return f.on_core([&](PeerConnectionCore& c) { return c.add_track(d).value(); });
  }
};

TEST_F(TransceiverTest, ASenderFailsWhileItsTransceiverDoesNotSendAndWorksAgainAfter) {
  auto track = local_track(rtc::MediaKind::Video, "v", 10);
  const size_t index = add_track(track);
  RtpTransceiverHandle transceiver(f.shared, index);
  RtpSenderHandle sender(f.shared, track, {index});
  EXPECT_TRUE(await(rt, sender.get_parameters()).ok());
  // Before negotiation the sender has no transport, and that is no error.
  auto transport = await(rt, sender.transport());
  ASSERT_TRUE(transport.ok());
  EXPECT_EQ(*transport, nullptr);

  struct Case {
    D direction;
    std::string sender;
  };
  const Case cases[] = {
      {D::RecvOnly, "RTPSender not existed"},
      {D::SendRecv, "ok"},
      {D::Inactive, "RTPSender not existed"},
      {D::SendOnly, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(transceiver_direction_text(c.direction));
    ASSERT_TRUE(await(rt, transceiver.set_direction(c.direction)).ok());
    EXPECT_EQ(await(rt, transceiver.direction()).value(), c.direction);
    EXPECT_EQ(error_of(await(rt, sender.get_parameters())), c.sender);
    EXPECT_EQ(error_of(await(rt, sender.set_streams({}))), c.sender);
    EXPECT_EQ(error_of(await(rt, sender.get_capabilities(rtc::MediaKind::Video))), c.sender);
  }
  EXPECT_EQ(await(rt, transceiver.current_direction()).value(), D::Unspecified);
  EXPECT_EQ(await(rt, transceiver.mid()).value(), std::nullopt);
}

TEST_F(TransceiverTest, AnIndexPastTheCoreHasNoTransceiverSenderOrReceiver) {
  RtpTransceiverHandle transceiver(f.shared, 3);
  RtpSenderHandle sender(f.shared, local_track(rtc::MediaKind::Audio, "a", 1), {3});
  RtpReceiverHandle receiver(f.shared, remote_track(*f.shared), {3});
  EXPECT_EQ(error_of(await(rt, transceiver.mid())), "RTPTransceiver not existed");
  EXPECT_EQ(error_of(await(rt, transceiver.sender())), "RTPTransceiver not existed");
  EXPECT_EQ(error_of(await(rt, transceiver.stop())), "RTPTransceiver not existed");
  EXPECT_EQ(error_of(await(rt, sender.get_parameters())), "RTPSender not existed");
  EXPECT_EQ(error_of(await(rt, sender.transport())), "RTPSender not existed");
  EXPECT_EQ(error_of(await(rt, receiver.get_parameters())), "RTPReceiver not existed");
  EXPECT_EQ(error_of(await(rt, receiver.transport())), "RTPReceiver not existed");
}

TEST_F(TransceiverTest, SlotsGiveWhatWasPutThere) {
  auto track = local_track(rtc::MediaKind::Video, "v", 10);
  const size_t index = add_track(track);
  RtpTransceiverHandle transceiver(f.shared, index);
  EXPECT_EQ(await(rt, transceiver.sender()).value(), nullptr);
  auto sender = std::make_shared<RtpSenderHandle>(f.shared, track, RTCRtpSenderId{index});
  {
    auto slot = await(rt, transceiver.sender_slot()->lock());
    *slot = sender;
  }
  EXPECT_EQ(await(rt, transceiver.sender()).value(), sender);
  {
    auto slot = await(rt, transceiver.sender_slot()->lock());
    slot->reset();
  }
  // The transceiver still exists; its slot is empty.
  EXPECT_EQ(await(rt, transceiver.sender()).value(), nullptr);
}

TEST_F(TransceiverTest, ReplaceTrackDescribesTheNewTrackAndBindsNothing) {
  auto track = local_track(rtc::MediaKind::Video, "v", 10);
  const size_t index = add_track(track);
  RtpSenderHandle sender(f.shared, track, {index});
  auto audio = local_track(rtc::MediaKind::Audio, "a", 11);
  EXPECT_EQ(error_of(await(rt, sender.replace_track(audio))),
            "new track must be of the same kind as previous");
  auto other = new_local_rtp_track(
      track_description_new("other-stream", "v2", "v2", rtc::MediaKind::Video,
                            testing::track(rtc::MediaKind::Video, "v2", 12).codings));
  ASSERT_TRUE(await(rt, sender.replace_track(other)).ok());
  EXPECT_EQ(sender.track(), track);
  f.on_core([](PeerConnectionCore& c) {
    EXPECT_EQ(c.transceiver(0)->sender->track.track_id, "v2");
    EXPECT_EQ(c.transceiver(0)->sender->stream_ids, std::vector<std::string>{"other-stream"});
  });
  auto written = await(rt, other->write_rtp(testing::rtp(12, 1)));
  EXPECT_EQ(error_of(written), "track is not binding yet");
  // set_streams with nothing leaves the track's stream id alone.
  ASSERT_TRUE(await(rt, sender.set_streams({"x", "y"})).ok());
  ASSERT_TRUE(await(rt, sender.set_streams({})).ok());
  f.on_core([](PeerConnectionCore& c) {
    EXPECT_EQ(c.transceiver(0)->sender->stream_ids, std::vector<std::string>{"other-stream"});
  });
}

TEST_F(TransceiverTest, CapabilitiesAreNoneForTheUnspecifiedKind) {
  auto track = local_track(rtc::MediaKind::Video, "v", 10);
  const size_t index = add_track(track);
  RtpSenderHandle sender(f.shared, track, {index});
  EXPECT_EQ(await(rt, sender.get_capabilities(std::nullopt)).value(), std::nullopt);
  auto video = await(rt, sender.get_capabilities(rtc::MediaKind::Video)).value();
  ASSERT_TRUE(video);
  EXPECT_FALSE(video->codecs.empty());
}

TEST_F(TransceiverTest, AReceiverNeedsAReceivingDirection) {
  const size_t index = f.on_core([](PeerConnectionCore& c) {
    return c.add_transceiver_from_kind(rtc::MediaKind::Audio, {D::RecvOnly, {}}).value();
  });
  RtpTransceiverHandle transceiver(f.shared, index);
  RtpReceiverHandle receiver(f.shared, remote_track(*f.shared), {index});
  EXPECT_TRUE(await(rt, receiver.get_parameters()).ok());
  EXPECT_TRUE(await(rt, receiver.get_synchronization_sources()).ok());
  EXPECT_EQ(await(rt, receiver.get_capabilities(std::nullopt)).value(), std::nullopt);
  ASSERT_TRUE(await(rt, transceiver.set_direction(D::SendOnly)).ok());
  EXPECT_EQ(error_of(await(rt, receiver.get_parameters())), "RTPReceiver not existed");
  EXPECT_EQ(error_of(await(rt, receiver.get_contributing_sources())), "RTPReceiver not existed");
  ASSERT_TRUE(await(rt, transceiver.set_direction(D::RecvOnly)).ok());
  EXPECT_TRUE(await(rt, receiver.get_parameters()).ok());
}

// Our side offered to the other, so every transceiver has its mid.
std::unique_ptr<PeerConnectionCore> negotiated_core() {
  testing::CorePair pair;
  [&] { testing::add_session_media(*pair.a.core); }();
  pair.negotiate(pair.a);
  return std::move(pair.a.core);
}

class NegotiatedTest : public TransceiverTest {
 public:
  NegotiatedTest() : TransceiverTest(negotiated_core()) {}
};

TEST_F(NegotiatedTest, ASendersTransportViewLastsWhileItsSenderDoes) {
  // Transceiver 1 is the session's sendrecv audio.
  RtpTransceiverHandle transceiver(f.shared, 1);
  RtpSenderHandle sender(f.shared, local_track(rtc::MediaKind::Audio, "app-audio", 2222), {1});
  EXPECT_TRUE(await(rt, transceiver.mid()).value().has_value());
  auto view = await(rt, sender.transport()).value();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->id(), PeerConnectionCore::kDtlsTransportId);
  EXPECT_EQ(view->owner(), TransportOwner::sender({1}));
  auto ice = view->ice_transport();
  EXPECT_EQ(ice->id(), PeerConnectionCore::kIceTransportId);
  EXPECT_EQ(ice->component(), RTCIceComponent::Rtp);
  EXPECT_EQ(await(rt, ice->role()).value(), RTCIceRole::Controlling);  // we offered
  EXPECT_TRUE(await(rt, ice->get_local_parameters()).value().has_value());
  EXPECT_TRUE(await(rt, ice->get_remote_parameters()).value().has_value());
  EXPECT_FALSE(await(rt, ice->get_local_candidates()).value().empty());
  EXPECT_EQ(await(rt, view->state()).value(), RTCDtlsTransportState::New);

  ASSERT_TRUE(await(rt, transceiver.set_direction(D::Inactive)).ok());
  EXPECT_EQ(error_of(await(rt, view->state())), "DTLSTransport not existed");
  EXPECT_EQ(error_of(await(rt, view->get_remote_certificates())), "DTLSTransport not existed");
  EXPECT_EQ(error_of(await(rt, ice->role())), "DTLSTransport not existed");
  EXPECT_EQ(error_of(await(rt, ice->get_selected_candidate_pair())), "DTLSTransport not existed");
  // Its plain calls still answer.
  EXPECT_EQ(view->id(), PeerConnectionCore::kDtlsTransportId);
  ASSERT_TRUE(await(rt, transceiver.set_direction(D::SendRecv)).ok());
  EXPECT_TRUE(await(rt, view->state()).ok());
}

// Without a data channel in the settled descriptions the core has no SCTP transport.
TEST_F(TransceiverTest, SctpViewsNeedTheCoresSctpTransport) {
  EXPECT_EQ(await(rt, sctp_transport_view(f.shared)), nullptr);
  SctpTransportView sctp(f.shared, kSctpTransportId, PeerConnectionCore::kDtlsTransportId,
                         PeerConnectionCore::kIceTransportId);
  EXPECT_EQ(sctp.id(), kSctpTransportId);
  EXPECT_EQ(error_of(await(rt, sctp.state())), "SCTPTransport not existed");
  EXPECT_EQ(error_of(await(rt, sctp.max_message_size())), "SCTPTransport not existed");
  EXPECT_EQ(error_of(await(rt, sctp.max_channels())), "SCTPTransport not existed");
  auto dtls = sctp.transport();
  EXPECT_EQ(dtls->owner(), TransportOwner::sctp());
  EXPECT_EQ(error_of(await(rt, dtls->state())), "DTLSTransport not existed");
  EXPECT_EQ(error_of(await(rt, dtls->ice_transport()->state())), "DTLSTransport not existed");
}

// The cached handles hold the shared state; releasing the maps lets it go.
TEST_F(TransceiverTest, ReleaseBreaksTheCycleThroughTheTransceiversMap) {
  auto track = local_track(rtc::MediaKind::Video, "v", 10);
  const size_t index = add_track(track);
  {
    auto map = await(rt, f.shared->transceivers.lock());
    auto t = std::make_shared<RtpTransceiverHandle>(f.shared, index);
    auto slot = await(rt, t->sender_slot()->lock());
    *slot = std::make_shared<RtpSenderHandle>(f.shared, track, RTCRtpSenderId{index});
    (*map)[index] = t;
  }
  std::weak_ptr<PeerConnectionShared> weak = f.shared;
  auto shared = std::move(f.shared);
  await(rt, peer_connection_shared_release(*shared));
  shared.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace kestrovan::webrtc
