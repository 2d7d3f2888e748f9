// Two cores, each behind a connection's shared state, wired in memory under the application's
// objects. A small pump stands in for each side's driver: it moves datagrams between the cores,
// runs their deadlines, hands track writes to the core, makes remote tracks and the handles of
// channels the far side opens, and delivers what the cores report into them.
#include <gtest/gtest.h>

#include <map>

#include "webrtc/core/testing/core_test_harness.h"
#include "webrtc/media/data_channel.h"
#include "webrtc/media/local_track.h"
#include "webrtc/media/testing/media_test_support.h"
#include "webrtc/media/remote_track.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::await;

constexpr uint32_t kAudioB = 4444;

struct Peer {
  std::shared_ptr<TaskRuntime> runtime = std::make_shared<TaskRuntime>();
  std::shared_ptr<PeerConnectionShared> shared;
  std::optional<ChannelReceiver<PeerConnectionDriverCommand>> commands;
  SocketAddress addr;
  PendingDeliveries pending;
  std::map<uint64_t, std::shared_ptr<DataChannelHandle>> opened_by_peer;
  std::vector<std::shared_ptr<RemoteRtpTrack>> remote_tracks;

  PeerConnectionCore& core() { return ***shared->core.try_lock(); }
};

class TwoCores {
 public:
  TwoCores(uint64_t a_limit = 0) {
    testing::CorePair pair;
    testing::add_session_media(*pair.a.core);
    EXPECT_TRUE(pair.b.core->add_track(testing::track(rtc::MediaKind::Audio, "mic", kAudioB)).ok());
    pair.negotiate(pair.a);
    now = pair.now;
    adopt(a, std::move(pair.a.core), pair.a.addr, a_limit);
    adopt(b, std::move(pair.b.core), pair.b.addr, 0);
  }

  // Runs both pumps until `done` or `limit` of the time line.
  bool run_until(const std::function<bool()>& done, Duration limit) {
    const SteadyTime end = now + limit;
    while (!done()) {
      exchange();
      if (done())
        return true;
      std::optional<SteadyTime> next;
      for (Peer* p : {&a, &b})
        if (auto t = p->core().poll_timeout(); t && (!next || *t < *next))
          next = t;
      if (!next || *next > end)
        return done();
      now = std::max(now, *next);
      for (Peer* p : {&a, &b}) {
        if (auto t = p->core().poll_timeout(); t && *t <= now) {
          EXPECT_TRUE(p->core().handle_timeout(now).ok());
        }
      }
    }
    return true;
  }

  Peer a;
  Peer b;
  SteadyTime now;

 private:
  void adopt(Peer& p, std::unique_ptr<PeerConnectionCore> core, SocketAddress addr, uint64_t lim) {
    auto [shared, rx] = peer_connection_shared_new(p.runtime, nullptr, std::move(core), lim);
    p.shared = std::move(shared);
    p.commands.emplace(std::move(rx));
    p.addr = addr;
  }

  // Until neither side has anything left to move.
  void exchange() {
    for (bool moved = true; moved;) {
      moved = false;
      for (Peer* p : {&a, &b}) {
        Peer& to = p == &a ? b : a;
        moved |= run_commands(*p);
        while (auto d = p->core().poll_transmit()) {
          d->now = now;
          std::swap(d->local_addr, d->peer_addr);
          (void)to.core().handle_datagram(*d);
          moved = true;
        }
        moved |= deliver(*p);
      }
    }
  }

  bool run_commands(Peer& p) {
    bool any = false;
    for (auto& c : testing::drain(*p.commands)) {
      any = true;
      if (auto* rtp = std::get_if<SenderRtp>(&c)) {
        EXPECT_TRUE(p.core().sender_send_rtp(rtp->sender_id, std::move(rtp->packet), now).ok());
      }
    }
    p.shared->write_pending = false;
    return any;
  }

  bool deliver(Peer& p) {
    bool any = false;
    while (auto e = p.core().poll_event()) {
      any = true;
      if (auto* dc = std::get_if<DataChannelStateEvent>(&*e)) {
        if (dc->kind == 0)
          open_handle_for_peer(p, dc->id);
        await(*p.runtime, driver_data_channel_events(*p.shared, p.pending, dc->id,
                                                     DataChannelEvent::of_core_event(dc->kind)));
      } else if (auto* t = std::get_if<CoreTrackEvent>(&*e)) {
        if (auto* o = std::get_if<TrackOpened>(t))
          open_remote_track(p, o->init);
      }
    }
    while (auto m = p.core().poll_received()) {
      any = true;
      if (auto* r = std::get_if<ReceivedRtp>(&*m)) {
        auto tracks = p.shared->remote_tracks.try_lock();
        EXPECT_TRUE((*tracks)
                        ->at(r->track_id)
                        .events.try_send(track_event::OnRtpPacket{std::move(r->packet)})
                        .ok());
      }
    }
    while (!p.pending.holding_back()) {
      auto m = p.core().poll_received_data();
      if (!m)
        break;
      any = true;
      auto& d = std::get<ReceivedDataChannelMessage>(*m);
      await(*p.runtime, driver_data_channel_events(*p.shared, p.pending, d.id,
                                                   DataChannelEvent::of_message(d.message)));
    }
    (void)await(*p.runtime, p.pending.retry(*p.shared));
    return any;
  }

  static void open_handle_for_peer(Peer& p, uint64_t id) {
    auto [tx, rx] = channel<DataChannelEvent>(kQueueCapacity);
    {
      auto senders = p.shared->data_channels.try_lock();
      if (!data_channel_sender_insert(**senders, id, tx))
        return;  // ours: its handle is there
    }
    p.opened_by_peer[id] = data_channel_handle_new(p.shared, rx, id);
  }

  static void open_remote_track(Peer& p, const RTCTrackEventInit& init) {
    auto [tx, rx] = channel<RTCTrackEvent>(kQueueCapacity);
    auto track = track_remote_new(
        track_description_new(init.stream_ids.empty() ? "" : init.stream_ids[0], init.track_id,
                              init.track_id, rtc::MediaKind::Audio, {}),
        init.receiver_id, p.shared->commands, rx);
    EXPECT_TRUE(tx.try_send(track_event::OnOpen{init}).ok());
    auto tracks = p.shared->remote_tracks.try_lock();
    (*tracks)->erase(init.track_id);
    (*tracks)->emplace(init.track_id, RemoteTrackEntry{tx, track});
    p.remote_tracks.push_back(track);
  }
};

std::string text_of(const DataChannelEvent& e) {
  if (!e.message)
    return fmt::format("code {}", static_cast<int>(e.code));
  const auto& d = e.message->data;
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Our "input" channel as create_data_channel makes it: its queue sender in data_channels.
std::shared_ptr<DataChannelHandle> our_input(Peer& p) {
  const uint64_t id = p.core().data_channels().at(0).id;
  auto [tx, rx] = channel<DataChannelEvent>(kQueueCapacity);
  auto senders = p.shared->data_channels.try_lock();
  EXPECT_TRUE(data_channel_sender_insert(**senders, id, tx));
  return data_channel_handle_new(p.shared, rx, id);
}

TEST(TwoCoresTest, ARemoteTrackOpensThenGetsItsRtpInOrder) {
  TwoCores w;
  ASSERT_TRUE(w.run_until(
      [&] {
        return w.a.core().connection_state() == RTCPeerConnectionState::Connected &&
               w.b.core().connection_state() == RTCPeerConnectionState::Connected;
      },
      10s));
  // b's microphone: a local track bound to its audio sender, as the binding step does it.
  auto mic = new_local_rtp_track(testing::track(rtc::MediaKind::Audio, "mic", kAudioB));
  auto [rtcp_tx, rtcp_rx] = channel<RtcpBatch>(kQueueCapacity);
  await(*w.b.runtime, mic->bind({{}, w.b.shared->commands, {0}}, rtcp_rx));
  for (uint16_t seq = 0; seq < 20; ++seq) {
    auto packet = testing::rtp(kAudioB, seq);
    packet.header.payload_type = 111;
    ASSERT_TRUE(await(*w.b.runtime, mic->write_rtp(std::move(packet))).ok());
  }
  ASSERT_TRUE(w.run_until([&] { return !w.a.remote_tracks.empty(); }, 1s));
  w.run_until([] { return false; }, 200ms);
  auto track = w.a.remote_tracks.at(0);
  auto first = await(*w.a.runtime, track->read());
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<track_event::OnOpen>(*first)) << track_event_text(*first);
  EXPECT_EQ(std::get<track_event::OnOpen>(*first).init.ssrc, kAudioB);
  for (uint16_t seq = 0; seq < 20; ++seq) {
    auto e = await(*w.a.runtime, track->read());
    ASSERT_TRUE(e && std::holds_alternative<track_event::OnRtpPacket>(*e));
    EXPECT_EQ(std::get<track_event::OnRtpPacket>(*e).packet.header.sequence_number, seq);
  }
}

TEST(TwoCoresTest, InputCarriesTextBothWays) {
  TwoCores w;
  auto ours = our_input(w.a);
  ASSERT_TRUE(w.run_until([&] { return !w.b.opened_by_peer.empty(); }, 10s));
  auto theirs = w.b.opened_by_peer.begin()->second;
  EXPECT_EQ(await(*w.b.runtime, theirs->label()).value(), "input");
  // Each side's first item is the open event.
  EXPECT_EQ(await(*w.b.runtime, theirs->recv())->code, DataChannelEventCode::Open);
  ASSERT_TRUE(w.run_until(
      [&] { return w.a.core().data_channel(ours->id())->state == RTCDataChannelState::Open; }, 1s));
  EXPECT_EQ(await(*w.a.runtime, ours->recv())->code, DataChannelEventCode::Open);

  ASSERT_TRUE(await(*w.a.runtime, ours->send_text("{\"type\":\"hello\"}")).ok());
  ASSERT_TRUE(await(*w.b.runtime, theirs->send_text("from the viewer")).ok());
  w.run_until([] { return false; }, 200ms);
  auto at_b = await(*w.b.runtime, theirs->recv());
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->code, DataChannelEventCode::TextMessage);
  EXPECT_EQ(text_of(*at_b), "{\"type\":\"hello\"}");
  auto at_a = await(*w.a.runtime, ours->recv());
  ASSERT_TRUE(at_a);
  EXPECT_EQ(text_of(*at_a), "from the viewer");
}

// A 1,000-byte send limit: any message is taken while nothing is buffered; while the association
// holds more than the limit back, a 200-byte send_nowait is refused; once it has sent it all, a
// 5,000-byte one is taken again.
TEST(TwoCoresTest, TheSendLimitCountsWhatIsBuffered) {
  TwoCores w(1000);
  auto ours = our_input(w.a);
  ASSERT_TRUE(w.run_until(
      [&] {
        return w.a.core().data_channel(ours->id())->state == RTCDataChannelState::Open &&
               !w.b.opened_by_peer.empty();
      },
      10s));
  auto big = await(*w.a.runtime, ours->send_nowait(Bytes(100'000, std::byte{1})));
  ASSERT_TRUE(big.ok()) << big.error().text;
  EXPECT_GE(await(*w.a.runtime, ours->buffered_amount()).value(), 900u);
  auto refused = await(*w.a.runtime, ours->send_nowait(Bytes(200, std::byte{2})));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "data channel send buffer full");
  ASSERT_TRUE(
      w.run_until([&] { return await(*w.a.runtime, ours->buffered_amount()).value() == 0; }, 10s));
  EXPECT_TRUE(await(*w.a.runtime, ours->send_nowait(Bytes(5000, std::byte{3}))).ok());
}

}  // namespace
}  // namespace kestrovan::webrtc
