// Local RTP tracks, local sample tracks and remote tracks: writes against their binding, the RTCP
// queue, the description reads over duplicate and empty codings, and the event channel of a
// remote track.
#include <gtest/gtest.h>

#include <algorithm>

#include "webrtc/media/local_sample_track.h"
#include "webrtc/media/local_track.h"
#include "webrtc/media/testing/media_test_support.h"
#include "webrtc/media/remote_track.h"

namespace kestrovan::webrtc {
namespace {

using testing::await;
using testing::drain;
using testing::pli;
using testing::rtp;

RTCRtpCodecCapability codec(std::string mime, uint32_t clock_rate = 90'000) {
  RTCRtpCodecCapability c;
  c.mime_type = std::move(mime);
  c.clock_rate = clock_rate;
  return c;
}

TrackCoding coding(std::string rid, std::optional<uint32_t> ssrc, std::string mime = "") {
  TrackCoding c;
  c.rid = std::move(rid);
  c.ssrc = ssrc;
  if (!mime.empty())
    c.codec = codec(std::move(mime));
  return c;
}

TrackDescription video(std::vector<TrackCoding> codings) {
  return track_description_new("app", "app-video", "video", rtc::MediaKind::Video,
                               std::move(codings));
}

class LocalTrackTest : public ::testing::Test {
 public:
  TaskRuntime rt;
  std::shared_ptr<LocalRtpTrack> track =
      new_local_rtp_track(video({coding("", 1111, "video/VP9")}));
  std::optional<std::pair<ChannelSender<PeerConnectionDriverCommand>,
                          ChannelReceiver<PeerConnectionDriverCommand>>>
      driver = channel<PeerConnectionDriverCommand>(kQueueCapacity);
  std::optional<ChannelSender<RtcpBatch>> rtcp_queue;

  void bind(size_t sender) {
    auto [tx, rx] = channel<RtcpBatch>(kQueueCapacity);
    rtcp_queue.emplace(tx);
    await(rt, track->bind({{}, driver->first, {sender}}, rx));
  }
};

// What one write leads to after each step of the track's life.
TEST_F(LocalTrackTest, WritesFollowTheLatestBinding) {
  enum class Step { None, Bind3, Unbind, Bind5, DriverEnds };
  struct Case {
    Step step;
    std::optional<size_t> sent_to;  // none: the write fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {Step::None, {}, "track is not binding yet"},
      {Step::Bind3, 3, ""},
      {Step::Unbind, {}, "track is not binding yet"},
      {Step::Bind5, 5, ""},
      {Step::DriverEnds, {}, "SendError(SenderRtp(RTCRtpSenderId(5), RtpPacket {"},
  };
  uint16_t seq = 0;
  for (const auto& c : cases) {
    switch (c.step) {
      case Step::None:
        break;
      case Step::Bind3:
        bind(3);
        break;
      case Step::Unbind:
        await(rt, track->unbind());
        break;
      case Step::Bind5:
        bind(5);
        break;
      case Step::DriverEnds:
        // The driver's receiving end goes with the driver; the binding keeps its sender.
        { auto gone = std::move(driver->second); }
        break;
    }
    const auto packet = rtp(1111, ++seq);
    auto written = await(rt, track->write_rtp(packet));
    auto rtcp_written = await(rt, track->write_rtcp(pli(1111)));
    SCOPED_TRACE(static_cast<int>(c.step));
    if (!c.sent_to) {
      ASSERT_FALSE(written.ok());
      EXPECT_TRUE(written.error().text.starts_with(c.error)) << written.error().text;
      EXPECT_EQ(written.error().kind, WebrtcError::Kind::General);
      ASSERT_FALSE(rtcp_written.ok());
      if (c.step == Step::DriverEnds) {
        EXPECT_TRUE(rtcp_written.error().text.starts_with(
            "SendError(SenderRtcp(RTCRtpSenderId(5), [PictureLossIndication {"))
            << rtcp_written.error().text;
      } else {
        EXPECT_EQ(rtcp_written.error().text, c.error);
        EXPECT_TRUE(drain(driver->second).empty());
      }
      continue;
    }
    ASSERT_TRUE(written.ok()) << written.error().text;
    ASSERT_TRUE(rtcp_written.ok());
    auto commands = drain(driver->second);
    ASSERT_EQ(commands.size(), 2u);
    const auto& sent = std::get<SenderRtp>(commands[0]);
    EXPECT_EQ(sent.sender_id.index, *c.sent_to);
    EXPECT_EQ(sent.packet, packet);  // byte for byte, no header field touched
    const auto& rtcp = std::get<SenderRtcp>(commands[1]);
    EXPECT_EQ(rtcp.sender_id.index, *c.sent_to);
    EXPECT_EQ(rtcp.packets, pli(1111));
  }
}

TEST_F(LocalTrackTest, StopEnablementAndMutingDoNotTouchWrites) {
  bind(0);
  await(rt, track->stop());
  await(rt, track->set_enabled(false));
  await(rt, track->set_muted(true));
  EXPECT_EQ(await(rt, track->ready_state()), MediaStreamTrackState::Ended);
  EXPECT_FALSE(await(rt, track->enabled()));
  EXPECT_TRUE(await(rt, track->muted()));
  EXPECT_TRUE(await(rt, track->write_rtp(rtp(1111, 1))).ok());
  EXPECT_EQ(drain(driver->second).size(), 1u);
  // The description carries the changes.
  auto d = await(rt, track->description());
  EXPECT_EQ(d.ready_state, MediaStreamTrackState::Ended);
  EXPECT_EQ(d.track_id, "app-video");
  EXPECT_EQ(await(rt, track->kind()), rtc::MediaKind::Video);
}

TEST_F(LocalTrackTest, ReadRtcpWaitsForItsQueueAndEndsWhenItCloses) {
  EXPECT_EQ(await(rt, track->read_rtcp()), std::nullopt);  // unbound: at once
  bind(0);
  rt.runtime_block_on([](LocalTrackTest& t) -> Task {
    std::optional<std::optional<RtcpBatch>> got;
    auto reader = t.rt.runtime_spawn([](LocalRtpTrack& track, auto& got) -> Task {
      got.emplace(co_await track.read_rtcp());
    }(*t.track, got));
    for (int i = 0; i < 10; ++i)
      co_await t.rt.runtime_yield_now();
    EXPECT_FALSE(got.has_value());  // waiting
    EXPECT_TRUE(t.rtcp_queue->try_send(pli(42)).ok());
    while (!reader.is_finished())
      co_await t.rt.runtime_yield_now();
    EXPECT_EQ(got, std::optional<RtcpBatch>(pli(42)));
  }(*this));
  rtcp_queue.reset();  // the binding step drops the queue's sender
  EXPECT_EQ(await(rt, track->read_rtcp()), std::nullopt);
}

// A rebind while a read waits: the new binding serves writes at once; the RTCP slot changes only
// once the old queue's read has returned.
TEST_F(LocalTrackTest, RebindDuringAWaitingReadTakesTheBindingFirst) {
  bind(1);
  auto old_queue = std::move(*rtcp_queue);
  rtcp_queue.reset();
  rt.runtime_block_on([](LocalTrackTest& t, ChannelSender<RtcpBatch> old_queue) -> Task {
    std::optional<std::optional<RtcpBatch>> got;
    bool rebound = false;
    auto reader = t.rt.runtime_spawn([](LocalRtpTrack& track, auto& got) -> Task {
      got.emplace(co_await track.read_rtcp());
    }(*t.track, got));
    co_await t.rt.runtime_yield_now();
    auto queue = channel<RtcpBatch>(kQueueCapacity);
    auto binder = t.rt.runtime_spawn(
        [](LocalTrackTest& t, ChannelReceiver<RtcpBatch> rx, bool& rebound) -> Task {
          LocalTrackBinding binding{{}, t.driver->first, {2}};
          co_await t.track->bind(std::move(binding), rx);
          rebound = true;
        }(t, queue.second, rebound));
    for (int i = 0; i < 10; ++i)
      co_await t.rt.runtime_yield_now();
    EXPECT_FALSE(rebound);       // waits for the RTCP slot
    auto packet = rtp(1111, 9);  // (no initializer list inside a co_await expression: gcc 12)
    auto written = co_await t.track->write_rtp(std::move(packet));
    EXPECT_TRUE(written.ok());
    auto commands = drain(t.driver->second);
    EXPECT_EQ(std::get<SenderRtp>(commands.at(0)).sender_id.index, 2u);
    { auto closing = std::move(old_queue); }  // the old queue closes: the read ends with none
    while (!binder.is_finished() || !reader.is_finished())
      co_await t.rt.runtime_yield_now();
    EXPECT_TRUE(got.has_value() && !got->has_value());
    EXPECT_TRUE(queue.first.try_send(pli(7)).ok());
    auto next = co_await t.track->read_rtcp();
    EXPECT_EQ(next, std::optional<RtcpBatch>(pli(7)));
  }(*this, std::move(old_queue)));
}

// rid, codec and ssrcs over duplicate and empty codings, on both kinds of track (they share the
// description's operations).
TEST(TrackDescriptionTest, RidCodecAndSsrcsOverDuplicateAndEmptyCodings) {
  TaskRuntime rt;
  const std::vector<TrackCoding> codings = {
      coding("", 1, "video/VP9"),               // first of SSRC 1: no rid, a codec
      coding("a", 1, ""),                       // the first rid of SSRC 1, no codec
      coding("b", 1, "video/AV1"),              // later: neither wins
      coding("x", std::nullopt, "video/H264"),  // no SSRC: never found
      coding("c", 2, ""),
  };
  struct Case {
    uint32_t ssrc;
    std::optional<std::string> rid;
    std::optional<std::string> mime;
  };
  const Case cases[] = {
      {1, "a", "video/VP9"},
      {2, "c", std::nullopt},
      {3, std::nullopt, std::nullopt},
  };
  auto check = [&](MediaTrack& track) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ssrc);
      EXPECT_EQ(await(rt, track.rid(c.ssrc)), c.rid);
      auto found = await(rt, track.codec(c.ssrc));
      EXPECT_EQ(found ? std::optional(found->mime_type) : std::nullopt, c.mime);
    }
    EXPECT_EQ(await(rt, track.ssrcs()), (std::vector<uint32_t>{1, 1, 1, 2}));
    EXPECT_EQ(await(rt, track.codings()), codings);
    await(rt, track.add_coding(coding("d", 9, "video/VP9")));
    EXPECT_EQ(await(rt, track.ssrcs()), (std::vector<uint32_t>{1, 1, 1, 2, 9}));
  };
  check(*new_local_rtp_track(video(codings)));
  auto [tx, rx] = channel<RTCTrackEvent>(kQueueCapacity);
  auto [ctx, crx] = channel<PeerConnectionDriverCommand>(kQueueCapacity);
  check(*track_remote_new(video(codings), {0}, ctx, rx));

  auto empty = new_local_rtp_track(video({}));
  EXPECT_TRUE(await(rt, empty->ssrcs()).empty());
  EXPECT_EQ(await(rt, empty->rid(1)), std::nullopt);
  EXPECT_EQ(await(rt, empty->codec(1)), std::nullopt);
}

// A payloader that cuts a sample into pieces of at most the size it is given.
class ChunkPayloader final : public rtc::Payloader {
 public:
  std::string debug_name() const override { return "ChunkPayloader"; }
  Result<std::vector<Bytes>, std::string> payload(size_t max_size,
                                                  std::span<const uint8_t> sample) override {
    std::vector<Bytes> out;
    for (size_t at = 0; at < sample.size(); at += max_size) {
      auto piece = sample.subspan(at, std::min(max_size, sample.size() - at));
      out.push_back(Bytes(reinterpret_cast<const std::byte*>(piece.data()),
                          reinterpret_cast<const std::byte*>(piece.data()) + piece.size()));
    }
    return out;
  }
  std::unique_ptr<rtc::Payloader> copy() const override {
    return std::make_unique<ChunkPayloader>();
  }
};

PayloaderRegistry chunk_payloaders() {
  PayloaderRegistry r;
  r.add("video/VP9", [] { return std::make_unique<ChunkPayloader>(); });
  return r;
}

TEST(LocalSampleTrackTest, OnePacketizerPerSsrcWithACodec) {
  TaskRuntime rt;
  const auto start = SteadyTime{} + std::chrono::hours(2);
  struct Case {
    const char* name;
    std::vector<TrackCoding> codings;
    std::vector<uint32_t> packetized;  // the SSRCs that get a packetizer
  };
  const Case cases[] = {
      {"no SSRC", {coding("a", std::nullopt, "video/VP9")}, {}},
      {"no codec", {coding("", 5)}, {}},
      {"one SSRC twice", {coding("", 7, "video/vp9"), coding("r", 7)}, {7}},
      {"two SSRCs", {coding("", 7, "video/VP9"), coding("", 8, "VIDEO/VP9")}, {7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = new_local_sample_track(video(c.codings), start, chunk_payloaders());
    ASSERT_TRUE(made.ok()) << made.error().text;
    auto& track = **made;
    std::vector<uint32_t> ssrcs;
    for (const auto& [ssrc, packetizer] : track.packetizers())
      ssrcs.push_back(ssrc);
    EXPECT_EQ(ssrcs, c.packetized);
    EXPECT_EQ(track.sequencers().size(), c.packetized.size());
    // The 25 operations are the inner track's.
    EXPECT_EQ(await(rt, track.codings()), c.codings);
    auto w = await(rt, track.write_rtp(rtp(7, 1)));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text, "track is not binding yet");
  }
}

TEST(LocalSampleTrackTest, PacketizerAndTrackShareOneSequenceSource) {
  TaskRuntime rt;
  const auto start = SteadyTime{} + std::chrono::hours(2);
  auto made =
      new_local_sample_track(video({coding("", 7, "video/VP9")}), start, chunk_payloaders());
  ASSERT_TRUE(made.ok());
  auto& track = **made;
  const RtpSequencer& sequence = track.sequencers().at(7);
  const uint16_t first = sequence.peek();
  auto packetizer = await(rt, track.packetizers().at(7)->lock());
  EXPECT_EQ(packetizer->config().mtu, 1200u);
  EXPECT_EQ(packetizer->config().payload_type, 0);
  EXPECT_EQ(packetizer->config().clock_rate, 90'000u);
  EXPECT_EQ(packetizer->config().time_base, start);
  const uint32_t ts = packetizer->next_timestamp();
  std::vector<uint8_t> sample(2500, 0x5A);
  auto packets = packetizer->packetize(sample, 3000);
  ASSERT_TRUE(packets.ok());
  ASSERT_EQ(packets->size(), 3u);  // 1,188 bytes of payload a packet
  for (size_t i = 0; i < packets->size(); ++i) {
    const auto& h = (*packets)[i].header;
    EXPECT_EQ(h.sequence_number, static_cast<uint16_t>(first + i));
    EXPECT_EQ(h.timestamp, ts);
    EXPECT_EQ(h.ssrc, 7u);
    EXPECT_EQ(h.marker, i == 2);
    EXPECT_LE((*packets)[i].serialized_size(), 1200u);
  }
  EXPECT_EQ(sequence.peek(), static_cast<uint16_t>(first + 3));  // the track's handle saw them
  EXPECT_EQ(packetizer->next_timestamp(), ts + 3000);
}

TEST(LocalSampleTrackTest, ACodecWithoutAPayloaderFailsCreation) {
  auto made =
      new_local_sample_track(video({coding("", 7, "video/VP9"), coding("", 8, "video/H264")}),
                             SteadyTime{}, chunk_payloaders());
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text, "no RTP payloader for codec video/H264");
}

class RemoteTrackTest : public ::testing::Test {
 public:
  TaskRuntime rt;
  std::optional<std::pair<ChannelSender<PeerConnectionDriverCommand>,
                          ChannelReceiver<PeerConnectionDriverCommand>>>
      driver = channel<PeerConnectionDriverCommand>(kQueueCapacity);
  std::optional<ChannelSender<RTCTrackEvent>> events;
  std::shared_ptr<RemoteRtpTrack> track = [this] {
    auto [tx, rx] = channel<RTCTrackEvent>(kQueueCapacity);
    events.emplace(tx);
    return track_remote_new(
        track_description_new("viewer", "mic", "mic", rtc::MediaKind::Audio, {}), {4},
        driver->first, rx);
  }();

  std::vector<std::string> read_all() {
    std::vector<std::string> out;
    while (auto e = await(rt, track->read()))
      out.push_back(track_event_text(*e));
    return out;
  }
};

TEST_F(RemoteTrackTest, EventsComeOutInTheOrderPushedThenNone) {
  RTCTrackEventInit init{{4}, "mic", {"viewer"}, 77, std::nullopt};
  ASSERT_TRUE(events->try_send(track_event::OnOpen{init}).ok());
  ASSERT_TRUE(events->try_send(track_event::OnRtpPacket{rtp(77, 1)}).ok());
  ASSERT_TRUE(events->try_send(track_event::OnRtcpPacket{pli(77)}).ok());
  ASSERT_TRUE(events->try_send(track_event::OnRtpPacket{rtp(77, 2)}).ok());
  ASSERT_TRUE(events->try_send(track_event::OnEnded{}).ok());
  events.reset();  // the driver's sending end goes
  EXPECT_EQ(read_all(),
            (std::vector<std::string>{
                "OnOpen(RTCTrackEventInit { receiver_id: RTCRtpReceiverId(4), "
                "track_id: \"mic\", stream_ids: [\"viewer\"], ssrc: 77, rid: None })",
                "OnRtpPacket(" + rtp(77, 1).to_string() + ")",
                "OnRtcpPacket([PictureLossIndication { sender_ssrc: 1, media_ssrc: 77 }])",
                "OnRtpPacket(" + rtp(77, 2).to_string() + ")",
                "OnEnded",
            }));
  EXPECT_EQ(await(rt, track->read()), std::nullopt);
}

TEST_F(RemoteTrackTest, AFullChannelRefusesThe257thAndKeepsTheFirst256) {
  for (uint16_t seq = 0; seq < 256; ++seq)
    ASSERT_TRUE(events->try_send(track_event::OnRtpPacket{rtp(77, seq)}).ok());
  auto refused = events->try_send(track_event::OnRtpPacket{rtp(77, 256)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TrySendError<RTCTrackEvent>::Kind::Full);
  events.reset();
  auto got = read_all();
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.back(), "OnRtpPacket(" + rtp(77, 255).to_string() + ")");
}

TEST_F(RemoteTrackTest, ConcurrentReadersEachGetADifferentEvent) {
  rt.runtime_block_on([](RemoteTrackTest& t) -> Task {
    std::vector<uint16_t> seen;
    std::vector<TaskHandle> readers;
    for (int i = 0; i < 2; ++i) {
      readers.push_back(
          t.rt.runtime_spawn([](RemoteRtpTrack& track, std::vector<uint16_t>& seen) -> Task {
            auto e = co_await track.read();
            if (e)
              seen.push_back(std::get<track_event::OnRtpPacket>(*e).packet.header.sequence_number);
          }(*t.track, seen)));
    }
    co_await t.rt.runtime_yield_now();
    EXPECT_TRUE(t.events->try_send(track_event::OnRtpPacket{rtp(77, 1)}).ok());
    EXPECT_TRUE(t.events->try_send(track_event::OnRtpPacket{rtp(77, 2)}).ok());
    while (!readers[0].is_finished() || !readers[1].is_finished())
      co_await t.rt.runtime_yield_now();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<uint16_t>{1, 2}));
  }(*this));
}

TEST_F(RemoteTrackTest, WriteRtcpSendsReceiverRtcpEvenOnceStopped) {
  await(rt, track->stop());
  EXPECT_EQ(await(rt, track->ready_state()), MediaStreamTrackState::Ended);
  ASSERT_TRUE(events->try_send(track_event::OnMute{}).ok());
  auto e = await(rt, track->read());  // events keep coming
  ASSERT_TRUE(e);
  EXPECT_EQ(track_event_name(*e), "OnMute");
  ASSERT_TRUE(await(rt, track->write_rtcp(pli(77))).ok());
  auto commands = drain(driver->second);
  ASSERT_EQ(commands.size(), 1u);
  const auto& sent = std::get<ReceiverRtcp>(commands[0]);
  EXPECT_EQ(sent.receiver_id.index, 4u);
  EXPECT_EQ(sent.packets, pli(77));
  { auto gone = std::move(driver->second); }  // the driver ended
  auto failed = await(rt, track->write_rtcp(pli(77)));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text,
            "SendError(ReceiverRtcp(RTCRtpReceiverId(4), [PictureLossIndication { sender_ssrc: 1, "
            "media_ssrc: 77 }]))");
}

}  // namespace
}  // namespace kestrovan::webrtc
