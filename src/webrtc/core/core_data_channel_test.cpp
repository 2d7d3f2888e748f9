// Data channels between two cores in memory, on the manual time line: opening on both sides,
// 10,000 ordered messages each way, a flood past the second output's bound that holds its sender
// back without losing a message, closing, and the errors of the calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "webrtc/core/testing/core_test_harness.h"
#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::CorePair;
using testing::events_of;
using testing::Side;

RTCDataChannelMessage text(std::string s) {
  return {Bytes(reinterpret_cast<const std::byte*>(s.data()),
                reinterpret_cast<const std::byte*>(s.data()) + s.size()),
          true};
}

std::string as_text(const RTCDataChannelMessage& m) {
  return std::string(reinterpret_cast<const char*>(m.data.data()), m.data.size());
}

std::vector<uint64_t> events_for(const Side& s, uint64_t id) {
  std::vector<uint64_t> out;
  for (const auto& e : events_of<DataChannelStateEvent>(s.events))
    if (e.id == id)
      out.push_back(e.kind);
  return out;
}

// "input" made by `a`, negotiated, and open on both sides; gives b's id of it.
uint64_t open_input(CorePair& pair, uint64_t& a_id) {
  auto id = pair.a.core->create_data_channel("input", {});
  EXPECT_TRUE(id.ok());
  a_id = *id;
  pair.negotiate(pair.a);
  std::optional<uint64_t> b_id;
  EXPECT_TRUE(pair.run_until(
      [&] {
        for (const auto& e : events_of<DataChannelStateEvent>(pair.b.events))
          if (e.kind == 0 && pair.b.core->data_channel(e.id)->label == "input")
            b_id = e.id;
        return b_id && events_for(pair.a, a_id) == std::vector<uint64_t>{0};
      },
      10s));
  return b_id.value_or(0);
}

TEST(CoreDataChannel, OpensOnBothSidesAndCarriesTenThousandOrderedMessagesEachWay) {
  CorePair pair;
  uint64_t a_id = 0;
  const uint64_t b_id = open_input(pair, a_id);
  ASSERT_NE(b_id, 0u);
  const auto* a_channel = pair.a.core->data_channel(a_id);
  const auto* b_channel = pair.b.core->data_channel(b_id);
  ASSERT_TRUE(a_channel && b_channel);
  EXPECT_EQ(b_channel->label, "input");
  EXPECT_TRUE(b_channel->remote);
  EXPECT_EQ(a_channel->state, RTCDataChannelState::Open);
  EXPECT_EQ(b_channel->state, RTCDataChannelState::Open);
  // The offerer is the DTLS server here: odd streams for it (RFC 8832 section 6).
  EXPECT_EQ(a_channel->stream, 1);
  EXPECT_EQ(b_channel->stream, 1);
  EXPECT_EQ(pair.a.core->sctp_transport_state(), RTCSctpTransportState::Connected);
  EXPECT_EQ(pair.a.core->sctp_max_message_size(), 262144u);
  EXPECT_GT(pair.a.core->sctp_max_channels().value_or(0), 0);

  constexpr int kMessages = 10'000;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(
        pair.a.core->data_channel_send(a_id, text("a " + std::to_string(i)), pair.now).ok());
    ASSERT_TRUE(
        pair.b.core->data_channel_send(b_id, text("b " + std::to_string(i)), pair.now).ok());
  }
  ASSERT_TRUE(pair.run_until(
      [&] {
        return pair.a.received_data.size() >= kMessages && pair.b.received_data.size() >= kMessages;
      },
      60s))
      << pair.a.received_data.size() << " " << pair.b.received_data.size();
  for (auto [side, from, id] : {std::tuple{&pair.a, "b ", a_id}, std::tuple{&pair.b, "a ", b_id}}) {
    ASSERT_EQ(side->received_data.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_EQ(side->received_data[i].id, id);
      ASSERT_EQ(as_text(side->received_data[i].message), from + std::to_string(i)) << i;
      ASSERT_TRUE(side->received_data[i].message.is_string);
    }
  }
  auto stats = pair.b.core->get_stats(pair.now);
  const auto* d = std::get_if<RTCDataChannelStats>(stats.get("D" + std::to_string(b_id)));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->label, "input");
  EXPECT_EQ(d->state, RTCDataChannelState::Open);
  EXPECT_EQ(d->messages_sent, static_cast<uint64_t>(kMessages));
  EXPECT_EQ(d->messages_received, static_cast<uint64_t>(kMessages));
  EXPECT_EQ(d->data_channel_identifier, 1);
  EXPECT_EQ(std::get<RTCPeerConnectionStats>(*stats.get("P")).data_channels_opened, 1u);
}

TEST(CoreDataChannel, AFloodPastTheBoundHoldsItsSenderBackAndLosesNothing) {
  CorePair pair;
  uint64_t a_id = 0;
  const uint64_t b_id = open_input(pair, a_id);
  ASSERT_NE(b_id, 0u);
  ASSERT_TRUE(pair.a.core->data_channel_set_buffered_amount_high_threshold(a_id, 256 * 1024).ok());
  ASSERT_TRUE(pair.a.core->data_channel_set_buffered_amount_low_threshold(a_id, 16 * 1024).ok());
  // b's application reads nothing for a while.
  pair.b.take_data = false;

  // The sender waits while half a megabyte is buffered, as a writer waiting to be writable does.
  constexpr int kMessages = 8'000;
  constexpr uint64_t kWritable = 512 * 1024;
  const std::string padding(1000, '.');
  int sent = 0;
  auto send_while_writable = [&] {
    while (sent < kMessages && *pair.a.core->data_channel_buffered_amount(a_id) < kWritable) {
      ASSERT_TRUE(
          pair.a.core->data_channel_send(a_id, text(std::to_string(sent) + " " + padding), pair.now)
              .ok());
      ++sent;
    }
  };
  for (int i = 0; i < 300; ++i) {  // 3 s
    send_while_writable();
    pair.run_for(10ms);
  }
  // Held back: far from done, and the far side's second output holds no more than its bound.
  EXPECT_LT(sent, kMessages);
  EXPECT_GE(*pair.a.core->data_channel_buffered_amount(a_id), kWritable);
  const int stalled_at = sent;
  size_t queued = 0;
  while (pair.b.core->poll_received_data())
    ++queued;
  EXPECT_GT(queued, 0u);
  EXPECT_LE(queued, PeerConnectionCore::kMaxQueuedDataMessages);
  // Opened, then the buffered amount crossed the high threshold. The threshold events still follow
  // only the queue in front of the association, which drains into its send buffer, so low events
  // may come between the high ones while the amount, which counts that buffer too, stays high.
  auto flood_events = events_for(pair.a, a_id);
  ASSERT_GE(flood_events.size(), 2u);
  EXPECT_EQ(flood_events[0], 0u);
  EXPECT_NE(std::find(flood_events.begin() + 1, flood_events.end(), 5u), flood_events.end());

  // The reader catches up: everything arrives, in order.
  pair.b.take_data = true;
  ASSERT_TRUE(pair.run_until(
      [&] {
        send_while_writable();
        return sent == kMessages && queued + pair.b.received_data.size() == kMessages;
      },
      60s))
      << "sent " << sent << ", stalled at " << stalled_at << ", received "
      << queued + pair.b.received_data.size();
  for (size_t i = 0; i < pair.b.received_data.size(); ++i) {
    const auto got = as_text(pair.b.received_data[i].message);
    ASSERT_EQ(got.substr(0, got.find(' ')), std::to_string(queued + i));
  }
  pair.run_for(100ms);
  EXPECT_EQ(*pair.a.core->data_channel_buffered_amount(a_id), 0u);
  auto a_events = events_for(pair.a, a_id);
  ASSERT_GE(a_events.size(), 3u);
  EXPECT_EQ(a_events.back(), 4u);  // the buffered amount fell to the low threshold
}

TEST(CoreDataChannel, CloseEndsTheChannelOnBothSidesAndTheCallsAnswerAsTheStateSays) {
  CorePair pair;
  // Before negotiation: connecting, without a stream.
  auto early = pair.a.core->create_data_channel("early", {});
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(pair.a.core->data_channel_send(*early, text("x"), pair.now).error().text,
            "data channel is not open yet");
  EXPECT_EQ(pair.a.core->data_channel_send(99, text("x"), pair.now).error().text,
            "data channel closed");
  EXPECT_EQ(pair.a.core->data_channel_close(99, pair.now).error().text, "data channel closed");
  EXPECT_FALSE(pair.a.core->has_sctp_transport());
  EXPECT_FALSE(pair.a.core->sctp_transport_state());

  uint64_t a_id = 0;
  const uint64_t b_id = open_input(pair, a_id);
  ASSERT_NE(b_id, 0u);
  ASSERT_TRUE(pair.a.core->data_channel_close(a_id, pair.now).ok());
  // Closed to the application at once; the event follows when both directions are reset.
  EXPECT_EQ(pair.a.core->data_channel(a_id)->state, RTCDataChannelState::Closed);
  EXPECT_EQ(pair.a.core->data_channel_send(a_id, text("late"), pair.now).error().text,
            "data channel closed");
  ASSERT_TRUE(pair.a.core->data_channel_close(a_id, pair.now).ok());
  ASSERT_TRUE(pair.run_until(
      [&] { return events_for(pair.a, a_id).back() == 3 && events_for(pair.b, b_id).back() == 3; },
      5s));
  EXPECT_EQ(events_for(pair.a, a_id), (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(events_for(pair.b, b_id), (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(pair.b.core->data_channel(b_id)->state, RTCDataChannelState::Closed);
  // The other channel stays open.
  EXPECT_EQ(pair.a.core->data_channel(*early)->state, RTCDataChannelState::Open);
}

}  // namespace
}  // namespace kestrovan::webrtc
