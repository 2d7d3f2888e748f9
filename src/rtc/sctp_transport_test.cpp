#include "rtc/sctp_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "rtc/data_channel_dcep.h"

namespace kestrovan::rtc {
namespace {

using namespace std::chrono_literals;
using Kind = DataChannelEventKind;

// Two transports wired in memory on a manual clock; `a` is the DTLS client.
struct SctpPair {
  explicit SctpPair(std::optional<uint64_t> b_max_message = std::nullopt)
      : a(SctpTransportConfig{.remote_max_message_size = b_max_message}),
        b(SctpTransportConfig{}) {}

  void start() {
    a.start(DtlsRole::Client, clock.steady_now());
    b.start(DtlsRole::Server, clock.steady_now());
    run(100ms);
  }
  void exchange() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto p = a.poll_packet()) {
        moved = true;
        if (drop && drop(*p))
          continue;
        b.handle_packet(*p, clock.steady_now());
      }
      while (auto p = b.poll_packet()) {
        moved = true;
        a.handle_packet(*p, clock.steady_now());
      }
    }
  }
  void run(std::chrono::milliseconds d) {
    exchange();
    for (auto end = clock.steady_now() + d; clock.steady_now() < end;) {
      clock.advance(SctpAssociation::kTick);
      a.handle_timeout(clock.steady_now());
      b.handle_timeout(clock.steady_now());
      exchange();
    }
  }
  static std::vector<DataChannelEvent> events(SctpTransport& t) {
    std::vector<DataChannelEvent> out;
    while (auto e = t.poll_event())
      out.push_back(*e);
    return out;
  }
  static std::vector<DataChannelReceived> messages(SctpTransport& t) {
    std::vector<DataChannelReceived> out;
    while (auto m = t.poll_message())
      out.push_back(std::move(*m));
    return out;
  }
  static std::vector<Kind> kinds(const std::vector<DataChannelEvent>& events, DataChannelId id) {
    std::vector<Kind> out;
    for (auto& e : events)
      if (e.channel == id)
        out.push_back(e.kind);
    return out;
  }

  platform::ManualClock clock;
  SctpTransport a, b;
  std::function<bool(const Bytes&)> drop;  // packets from a to b that are lost
};

TEST(SctpTransport, InBandChannelsOpenWithTheirParametersAndParity) {
  SctpPair p;
  auto early = p.a.create_data_channel({.label = "input", .protocol = "json"}).value();
  EXPECT_EQ(p.a.channel(early)->state, DataChannelState::Connecting);
  EXPECT_EQ(p.a.send(early, to_bytes("x"), true).error(), "data channel is not open yet");
  EXPECT_EQ(p.a.state(), SctpTransportState::Connecting);
  EXPECT_FALSE(p.a.max_channels());
  p.start();
  EXPECT_EQ(p.a.state(), SctpTransportState::Connected);
  EXPECT_EQ(p.a.max_channels(), 1024);
  auto late =
      p.a.create_data_channel({.label = "lossy", .ordered = false, .max_retransmits = 2}).value();
  auto from_b = p.b.create_data_channel({.label = "back", .max_packet_life_time = 300}).value();
  p.run(50ms);

  EXPECT_EQ(SctpPair::kinds(SctpPair::events(p.a), early), std::vector<Kind>{Kind::Open});
  EXPECT_EQ(p.a.channel(early)->stream, 0);
  EXPECT_EQ(p.a.channel(late)->stream, 2);
  EXPECT_EQ(p.b.channel(from_b)->stream, 1);

  // The server learns of the client's channels through DATA_CHANNEL_OPEN.
  std::vector<const DataChannelInfo*> remote;
  for (auto& e : SctpPair::events(p.b)) {
    EXPECT_EQ(e.kind, Kind::Open);
    if (p.b.channel(e.channel)->remote)
      remote.push_back(p.b.channel(e.channel));
  }
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_EQ(remote[0]->label, "input");
  EXPECT_EQ(remote[0]->protocol, "json");
  EXPECT_TRUE(remote[0]->ordered);
  EXPECT_EQ(remote[1]->label, "lossy");
  EXPECT_FALSE(remote[1]->ordered);
  EXPECT_EQ(remote[1]->max_retransmits, 2);
  EXPECT_EQ(remote[0]->state, DataChannelState::Open);
  bool saw_back = false;
  for (DataChannelId id = 1; id < 10; ++id)
    if (auto* c = p.a.channel(id); c && c->remote && c->label == "back") {
      saw_back = true;
      EXPECT_EQ(c->max_packet_life_time, 300);
    }
  EXPECT_TRUE(saw_back);
}

TEST(SctpTransport, MessagesKeepTheirKindIncludingEmptyOnes) {
  SctpPair p;
  auto ch = p.a.create_data_channel({.label = "input"}).value();
  p.start();
  struct Case {
    std::string data;
    bool is_string;
  } cases[] = {{"text", true}, {"\x01\x02", false}, {"", true}, {"", false}};
  for (const auto& c : cases)
    ASSERT_TRUE(p.a.send(ch, to_bytes(c.data), c.is_string).ok());
  p.run(50ms);
  auto got = SctpPair::messages(p.b);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message.data, to_bytes(cases[i].data)) << i;
    EXPECT_EQ(got[i].message.is_string, cases[i].is_string) << i;
  }
  // And back on the channel the server learnt of.
  DataChannelId remote = got[0].channel;
  ASSERT_TRUE(p.b.send(remote, to_bytes("reply"), true).ok());
  p.run(50ms);
  auto back = SctpPair::messages(p.a);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].channel, ch);
  EXPECT_EQ(p.a.channel(ch)->messages_received, 1u);
}

TEST(SctpTransport, NegotiatedChannelsNeedNoHandshake) {
  SctpPair p;
  auto a = p.a.create_data_channel({.label = "n", .negotiated = true, .id = 7}).value();
  auto b = p.b.create_data_channel({.label = "n", .negotiated = true, .id = 7}).value();
  EXPECT_FALSE(p.a.create_data_channel({.negotiated = true, .id = 7}).ok());
  EXPECT_FALSE(p.a.create_data_channel({.negotiated = true}).ok());
  p.start();
  EXPECT_EQ(SctpPair::kinds(SctpPair::events(p.a), a), std::vector<Kind>{Kind::Open});
  auto b_events = SctpPair::events(p.b);
  ASSERT_EQ(b_events.size(), 1u);  // no channel announced by the peer
  ASSERT_TRUE(p.a.send(a, to_bytes("hi"), true).ok());
  p.run(50ms);
  auto got = SctpPair::messages(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, b);
}

TEST(SctpTransport, CloseResetsTheStreamAfterQueuedMessages) {
  SctpPair p;
  auto ch = p.a.create_data_channel({.label = "c"}).value();
  p.start();
  SctpPair::events(p.a);
  auto remote = SctpPair::events(p.b).at(0).channel;
  ASSERT_TRUE(p.a.send(ch, to_bytes("last words"), true).ok());
  ASSERT_TRUE(p.a.close_channel(ch).ok());
  EXPECT_EQ(p.a.channel(ch)->state, DataChannelState::Closing);
  EXPECT_EQ(p.a.send(ch, to_bytes("more"), true).error(), "data channel closed");
  p.run(200ms);
  auto got = SctpPair::messages(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message.data, to_bytes("last words"));
  EXPECT_EQ(p.a.channel(ch)->state, DataChannelState::Closed);
  EXPECT_EQ(p.b.channel(remote)->state, DataChannelState::Closed);
  EXPECT_EQ(SctpPair::kinds(SctpPair::events(p.a), ch), std::vector<Kind>{Kind::Close});
  EXPECT_EQ(SctpPair::kinds(SctpPair::events(p.b), remote),
            (std::vector<Kind>{Kind::Closing, Kind::Close}));
  EXPECT_TRUE(p.a.close_channel(ch).ok());  // twice changes nothing
  EXPECT_TRUE(SctpPair::events(p.a).empty());
  // The stream id is free again.
  auto again = p.a.create_data_channel({.label = "again"}).value();
  EXPECT_EQ(p.a.channel(again)->stream, 0);
}

TEST(SctpTransport, BufferedAmountRisesWhenSctpIsFullAndFallsWithEvents) {
  SctpPair p;
  auto ch = p.a.create_data_channel({.label = "bulk"}).value();
  p.start();
  SctpPair::events(p.a);
  ASSERT_TRUE(p.a.set_buffered_amount_low_threshold(ch, 1000).ok());
  ASSERT_TRUE(p.a.set_buffered_amount_high_threshold(ch, 100'000).ok());
  Bytes chunk(16 * 1024, std::byte{1});
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(p.a.send(ch, chunk, false).ok());  // 1.6 MiB
  EXPECT_GT(p.a.channel(ch)->buffered_amount, 100'000u);
  EXPECT_EQ(SctpPair::kinds(SctpPair::events(p.a), ch),
            std::vector<Kind>{Kind::BufferedAmountHigh});
  size_t received = 0;
  for (int i = 0; i < 100 && received < 100; ++i) {
    p.run(50ms);
    received += SctpPair::messages(p.b).size();
  }
  EXPECT_EQ(received, 100u);
  EXPECT_EQ(p.a.channel(ch)->buffered_amount, 0u);
  EXPECT_EQ(SctpPair::kinds(SctpPair::events(p.a), ch), std::vector<Kind>{Kind::BufferedAmountLow});
}

TEST(SctpTransport, TheLowEventComesOnlyOnceTheReportedAmountIsAtTheThreshold) {
  // A flood larger than the association's send buffer: part waits in the channel's queue, part
  // in the association unsent. Every packet and every delivery is a step, and at each low event
  // the amount the channel reports (both parts) is at most the threshold.
  SctpPair p;
  auto ch = p.a.create_data_channel({.label = "flood"}).value();
  p.start();
  SctpPair::events(p.a);
  constexpr uint32_t kLow = 64 * 1024;
  ASSERT_TRUE(p.a.set_buffered_amount_low_threshold(ch, kLow).ok());
  Bytes chunk(16 * 1024, std::byte{3});
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(p.a.send(ch, chunk, false).ok());  // 4 MiB
  ASSERT_GT(p.a.buffered_amount(ch), uint64_t{kLow});
  int lows = 0;
  const auto look = [&] {
    for (const auto& e : SctpPair::events(p.a)) {
      if (e.channel != ch || e.kind != Kind::BufferedAmountLow)
        continue;
      ++lows;
      EXPECT_LE(p.a.buffered_amount(ch), uint64_t{kLow});
    }
  };
  size_t received = 0;
  for (int round = 0; round < 2000 && received < 256; ++round) {
    while (auto packet = p.a.poll_packet()) {
      look();
      p.b.handle_packet(*packet, p.clock.steady_now());
    }
    while (auto packet = p.b.poll_packet()) {
      p.a.handle_packet(*packet, p.clock.steady_now());
      look();
    }
    received += SctpPair::messages(p.b).size();
    p.clock.advance(SctpAssociation::kTick);
    p.a.handle_timeout(p.clock.steady_now());
    p.b.handle_timeout(p.clock.steady_now());
    look();
  }
  EXPECT_EQ(received, 256u);
  EXPECT_EQ(p.a.buffered_amount(ch), 0u);
  EXPECT_EQ(lows, 1);
}

TEST(SctpTransport, APausedReceiverHoldsTheSenderBackAndLosesNothing) {
  SctpPair p;
  auto ch = p.a.create_data_channel({.label = "input"}).value();
  p.start();
  SctpPair::events(p.a);
  SctpPair::events(p.b);
  p.b.set_receive_paused(true);
  // 4 MiB, four times the receiver's buffer: what does not fit waits at the sender.
  Bytes chunk(16 * 1024, std::byte{7});
  constexpr int kMessages = 256;
  for (int i = 0; i < kMessages; ++i) {
    chunk[0] = static_cast<std::byte>(i);
    ASSERT_TRUE(p.a.send(ch, chunk, false).ok());
  }
  p.run(500ms);
  EXPECT_TRUE(SctpPair::messages(p.b).empty());
  const uint64_t held = p.a.channel(ch)->buffered_amount;
  EXPECT_GT(held, 2u << 20);  // more than the sender's and the receiver's buffers together
  p.run(500ms);
  EXPECT_EQ(p.a.channel(ch)->buffered_amount, held);  // no progress while paused

  p.b.set_receive_paused(false);
  std::vector<DataChannelReceived> got;
  for (int i = 0; i < 200 && got.size() < kMessages; ++i) {
    p.run(20ms);
    for (auto& m : SctpPair::messages(p.b))
      got.push_back(std::move(m));
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(got[i].message.data[0], static_cast<std::byte>(i)) << i;
  EXPECT_EQ(p.a.channel(ch)->buffered_amount, 0u);
}

TEST(SctpTransport, ReliableChannelsSurviveLossAndPartialReliabilityGivesUp) {
  SctpPair p;
  auto reliable = p.a.create_data_channel({.label = "reliable"}).value();
  auto lossy =
      p.a.create_data_channel({.label = "lossy", .ordered = false, .max_retransmits = 0}).value();
  p.start();
  std::map<DataChannelId, DataChannelId> ours;  // remote id -> our id, by label
  for (auto& e : SctpPair::events(p.b))
    ours[e.channel] = p.b.channel(e.channel)->label == "reliable" ? reliable : lossy;
  // usrsctp stamps chunks with the real clock when it decides what a retransmission timeout may
  // resend, so on a manual clock only SACK-driven recovery works: lose one first transmission in
  // five, never a retransmission, and none near the end where only the timer would help.
  constexpr int kCount = 200;
  std::set<uint32_t> seen;
  std::optional<uint32_t> first_tsn;
  p.drop = [&](const Bytes& packet) {
    // Common header (12 bytes), then the first chunk: type 0 is DATA with its TSN at offset 16.
    ByteReader r(packet);
    if (!r.skip(12) || r.u8() != 0 || !r.skip(3))
      return false;
    uint32_t tsn = *r.u32();
    if (!first_tsn)
      first_tsn = tsn;
    uint32_t n = tsn - *first_tsn;
    return seen.insert(tsn).second && n % 5 == 2 && n < 2 * kCount - 40;
  };
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(p.a.send(reliable, to_bytes(std::to_string(i)), true).ok());
    ASSERT_TRUE(p.a.send(lossy, to_bytes(std::to_string(i)), true).ok());
  }
  std::vector<std::string> in_order;
  int lossy_received = 0;
  for (int round = 0; round < 60 && in_order.size() < kCount; ++round) {
    p.run(500ms);
    for (auto& m : SctpPair::messages(p.b)) {
      if (ours[m.channel] == reliable)
        in_order.emplace_back(as_text(m.message.data));
      else
        ++lossy_received;
    }
  }
  ASSERT_EQ(in_order.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(in_order[i], std::to_string(i));
  EXPECT_GT(lossy_received, 0);
  EXPECT_LT(lossy_received, kCount);
}

TEST(SctpTransport, SendBufferLimitRefusesWithoutLosingWhatIsQueued) {
  SctpPair p;
  auto ch = p.a.create_data_channel({.label = "flood"}).value();
  p.start();
  Bytes chunk(60'000, std::byte{3});
  int accepted = 0;
  // SCTP's own buffer (1 MiB) fills first, then 16 MiB wait here; the next send is refused.
  while (p.a.send(ch, chunk, false).ok())
    ++accepted;
  EXPECT_GT(accepted, 16 * 1024 * 1024 / 60'000);
  EXPECT_LE(p.a.channel(ch)->buffered_amount, 16u * 1024 * 1024);
  size_t received = 0;
  for (int i = 0; i < 400 && received < static_cast<size_t>(accepted); ++i) {
    p.run(50ms);
    received += SctpPair::messages(p.b).size();
  }
  EXPECT_EQ(received, static_cast<size_t>(accepted));
  EXPECT_TRUE(p.a.send(ch, chunk, false).ok());
}

TEST(SctpTransport, MaxMessageSizeAndOptionErrors) {
  SctpPair p(/*b_max_message=*/1000);
  auto ch = p.a.create_data_channel({.label = "m"}).value();
  p.start();
  EXPECT_EQ(p.a.max_message_size(), 1000u);
  EXPECT_TRUE(p.a.send(ch, Bytes(1000), false).ok());
  EXPECT_FALSE(p.a.send(ch, Bytes(1001), false).ok());
  EXPECT_FALSE(p.a.create_data_channel({.max_packet_life_time = 1, .max_retransmits = 1}).ok());
  EXPECT_EQ(p.a.send(999, to_bytes("x"), true).error(), "data channel closed");
  // Without a=max-message-size the peer takes 64 KiB; 0 means any size up to our buffer.
  EXPECT_EQ(SctpTransport(SctpTransportConfig{}).max_message_size(), 65536u);
  EXPECT_EQ(SctpTransport(SctpTransportConfig{.remote_max_message_size = 0}).max_message_size(),
            SctpOptions{}.send_buffer);
}

TEST(SctpTransport, AbortClosesEveryChannel) {
  SctpPair p;
  auto ch = p.a.create_data_channel({.label = "x"}).value();
  p.start();
  SctpPair::events(p.a);
  auto remote = SctpPair::events(p.b).at(0).channel;
  p.a.close();
  p.exchange();
  EXPECT_EQ(p.a.state(), SctpTransportState::Closed);
  EXPECT_EQ(p.b.state(), SctpTransportState::Closed);
  EXPECT_EQ(SctpPair::kinds(SctpPair::events(p.a), ch), std::vector<Kind>{Kind::Close});
  EXPECT_EQ(SctpPair::kinds(SctpPair::events(p.b), remote), std::vector<Kind>{Kind::Close});
  EXPECT_FALSE(p.a.create_data_channel({.label = "y"}).ok());
}

}  // namespace
}  // namespace kestrovan::rtc

namespace kestrovan::rtc {
namespace {

// Our transport as the DTLS server against a bare association that plays a misbehaving client.
struct RawPeer {
  RawPeer()
      : ours(SctpTransportConfig{.sctp = {.max_receive_message = 4096}}), peer(SctpOptions{}) {
    ours.start(DtlsRole::Server, clock.steady_now());
    peer.connect(clock.steady_now());
    run(100ms);
    while (peer.poll_event()) {
    }
  }
  void run(std::chrono::milliseconds d) {
    for (auto end = clock.steady_now() + d; clock.steady_now() < end;) {
      for (bool moved = true; moved;) {
        moved = false;
        while (auto p = ours.poll_packet()) {
          moved = true;
          peer.handle_packet(*p, clock.steady_now());
        }
        while (auto p = peer.poll_packet()) {
          moved = true;
          ours.handle_packet(*p, clock.steady_now());
        }
      }
      clock.advance(SctpAssociation::kTick);
      ours.handle_timeout(clock.steady_now());
      peer.handle_timeout(clock.steady_now());
    }
  }
  Bytes open(std::string label) {
    Bytes b;
    DcepOpen{DcepChannelType::Reliable, 0, 0, std::move(label), ""}.serialize(b);
    return b;
  }

  platform::ManualClock clock;
  SctpTransport ours;
  SctpAssociation peer;
};

TEST(SctpTransport, RefusesBadOpensAndDropsStrayOrOversizedMessages) {
  RawPeer r;
  // Odd streams belong to the DTLS server (us); a malformed OPEN is refused too.
  ASSERT_EQ(r.peer.send(1, ppid::kDcep, r.open("wrong parity"), {}), SctpSendStatus::Sent);
  ASSERT_EQ(r.peer.send(4, ppid::kDcep, to_bytes("\x03garbage"), {}), SctpSendStatus::Sent);
  ASSERT_EQ(r.peer.send(6, ppid::kString, to_bytes("no channel here"), {}), SctpSendStatus::Sent);
  r.run(200ms);
  EXPECT_FALSE(r.ours.poll_event());
  EXPECT_FALSE(r.ours.poll_message());
  // The refused streams were reset from our side, and no ACK came back.
  std::set<uint16_t> reset;
  while (auto e = r.peer.poll_event()) {
    if (auto* s = std::get_if<SctpStreamsReset>(&*e); s && s->incoming)
      reset.insert(s->streams.begin(), s->streams.end());
    EXPECT_FALSE(std::holds_alternative<SctpMessage>(*e));
  }
  EXPECT_EQ(reset, (std::set<uint16_t>{1, 4}));

  // A good OPEN is answered with an ACK; a message over our max-message-size is dropped and the
  // next one still arrives.
  ASSERT_EQ(r.peer.send(2, ppid::kDcep, r.open("good"), {}), SctpSendStatus::Sent);
  ASSERT_EQ(r.peer.send(2, ppid::kBinary, Bytes(5000, std::byte{1}), {}), SctpSendStatus::Sent);
  ASSERT_EQ(r.peer.send(2, ppid::kBinary, Bytes(4096, std::byte{2}), {}), SctpSendStatus::Sent);
  r.run(200ms);
  auto opened = r.ours.poll_event();
  ASSERT_TRUE(opened);
  EXPECT_EQ(r.ours.channel(opened->channel)->label, "good");
  auto m = r.ours.poll_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message.data.size(), 4096u);
  EXPECT_FALSE(r.ours.poll_message());
  bool acked = false;
  while (auto e = r.peer.poll_event())
    if (auto* msg = std::get_if<SctpMessage>(&*e))
      acked = msg->stream == 2 && msg->ppid == ppid::kDcep && msg->data == Bytes{std::byte{2}};
  EXPECT_TRUE(acked);
}

}  // namespace
}  // namespace kestrovan::rtc
