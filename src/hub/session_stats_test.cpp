#include "hub/session_stats.h"

#include <gtest/gtest.h>

#include "hub/testing/https_double.h"

namespace kestrovan::hub {
namespace {

using namespace std::chrono_literals;
using protocol::Codec;
using protocol::ConnectionKind;
using protocol::NetworkPath;
using protocol::Resolution;
using testing::LogCapture;
using T = CandidateType;

CandidateDescription cand(CandidateType type, const char* address) {
  return CandidateDescription::from_text(type, address);
}

TEST(PairIsLan, ClassifiesPairs) {
  struct Case {
    CandidateDescription local;
    CandidateDescription remote;
    NetworkPath path;
  };
  const Case cases[] = {
      {cand(T::Host, "192.168.1.5"), cand(T::PeerReflexive, "10.0.0.7"), NetworkPath::Lan},
      {cand(T::Host, "192.168.1.5"), cand(T::Host, "100.64.0.1"), NetworkPath::Direct},
      {cand(T::Relay, "192.168.1.5"), cand(T::Host, "10.0.0.7"), NetworkPath::Relay},
      {cand(T::Host, "192.168.1.5"), cand(T::Relay, "10.0.0.7"), NetworkPath::Relay},
      {cand(T::ServerReflexive, "203.0.113.1"), cand(T::Relay, "198.51.100.1"), NetworkPath::Relay},
      {cand(T::Host, "192.168.1.5"), cand(T::Host, "f3a1c2d4-1111-2222-3333-444455556666.local"),
       NetworkPath::Direct},
      {cand(T::Host, "abc.local"), cand(T::Host, "10.0.0.7"), NetworkPath::Direct},
      {cand(T::ServerReflexive, "192.168.1.5"), cand(T::Host, "10.0.0.7"), NetworkPath::Direct},
      {cand(T::Unspecified, "192.168.1.5"), cand(T::Host, "10.0.0.7"), NetworkPath::Direct},
      {cand(T::Host, "192.168.1.5"), cand(T::ServerReflexive, "10.0.0.7"), NetworkPath::Direct},
      {cand(T::Host, "8.8.8.8"), cand(T::Host, "10.0.0.7"), NetworkPath::Direct},
      {cand(T::Host, "fe80::1"), cand(T::Host, "fd00::2"), NetworkPath::Lan},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pair_is_lan(c.local, c.remote), c.path)
        << (c.local.address ? c.local.address->to_string() : "name") << " / "
        << (c.remote.address ? c.remote.address->to_string() : "name");
  }
}

TEST(PairIsLan, LocalAddressRanges) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.0", true},     {"10.255.255.255", true},
      {"11.0.0.1", false},    {"127.0.0.1", true},
      {"169.254.1.1", true},  {"169.253.1.1", false},
      {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.32.0.1", false},  {"172.15.255.255", false},
      {"192.168.0.1", true},  {"192.169.0.1", false},
      {"100.64.0.1", false},  {"fe80::1", true},
      {"febf::1", true},      {"fec0::1", false},
      {"fc00::1", true},      {"fd00::1", true},
      {"fe00::1", false},     {"::1", true},
      {"::", false},          {"::ffff:192.168.1.1", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_address(boost::asio::ip::make_address(c.address)), c.local) << c.address;
  }
}

TEST(ConnectionKindOf, RelayOverTcpOnlyThroughABridge) {
  const std::vector<std::string> bridges{"127.0.0.1 40000"};
  struct Case {
    NetworkPath path;
    LocalCandidate local;
    ConnectionKind kind;
  };
  const Case cases[] = {
      {NetworkPath::Lan, {T::Host, "192.168.1.5", 5000}, ConnectionKind::DirectLan},
      {NetworkPath::Direct, {T::ServerReflexive, "203.0.113.1", 5000}, ConnectionKind::DirectP2p},
      {NetworkPath::Relay, {T::Relay, "127.0.0.1", 40000}, ConnectionKind::RelayTcp},
      {NetworkPath::Relay, {T::Relay, "127.0.0.1", 40001}, ConnectionKind::RelayUdp},
      // Relayed only on the viewer's side, whatever the bridges hold.
      {NetworkPath::Relay, {T::Host, "127.0.0.1", 40000}, ConnectionKind::RelayUdp},
      {NetworkPath::Relay, {T::ServerReflexive, "127.0.0.1", 40000}, ConnectionKind::RelayUdp},
  };
  for (const Case& c : cases)
    EXPECT_EQ(connection_kind_of(c.path, c.local, bridges), c.kind);
}

class Tally : public ::testing::Test {
 protected:
  platform::SteadyTime at(std::chrono::nanoseconds d) const { return platform::SteadyTime{} + d; }
  protocol::Uuid id_{};
  SessionStatsTally tally_;
};

TEST_F(Tally, NoRecordWithoutPathOrCodec) {
  EXPECT_EQ(tally_.build(id_, 5, at(0s)), std::nullopt);
  tally_.note_sample(NetworkPath::Direct, std::pair<uint64_t, uint64_t>{1, 2});
  EXPECT_EQ(tally_.build(id_, 5, at(0s)), std::nullopt);  // never streamed
  tally_.note_codec(Codec::Vp9);
  EXPECT_TRUE(tally_.build(id_, 5, at(0s)).has_value());
}

TEST_F(Tally, StayingOnOneKind) {
  tally_.note_codec(Codec::Av1);
  tally_.note_sample(NetworkPath::Direct, std::pair<uint64_t, uint64_t>{100, 50});
  stats_note_kind(tally_, ConnectionKind::DirectP2p, at(10s));
  stats_note_kind(tally_, ConnectionKind::DirectP2p, at(20s));
  const auto stats = build_session_stats(tally_, id_, 42, at(52'900ms));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->kind, ConnectionKind::DirectP2p);
  EXPECT_FALSE(stats->kind_changed);
  EXPECT_EQ(stats->kind_secs, (std::vector<protocol::KindSecs>{{ConnectionKind::DirectP2p, 42}}));
  EXPECT_EQ(stats->session_id, id_);
  EXPECT_EQ(stats->duration_secs, 42u);
  EXPECT_EQ(stats->codec, Codec::Av1);
  EXPECT_EQ(stats->bytes_sent, 100u);
  EXPECT_EQ(stats->bytes_received, 50u);
}

TEST_F(Tally, MovingAwayAndBackListsKindsInFirstLeftOrder) {
  tally_.note_codec(Codec::Vp9);
  tally_.note_sample(NetworkPath::Direct, std::nullopt);
  stats_note_kind(tally_, ConnectionKind::DirectP2p, at(0s));
  stats_note_kind(tally_, ConnectionKind::RelayTcp, at(30'500ms));
  stats_note_kind(tally_, ConnectionKind::DirectP2p, at(40s));
  stats_note_kind(tally_, ConnectionKind::RelayTcp, at(50'600ms));
  const auto stats = build_session_stats(tally_, id_, 60, at(61s));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->kind, ConnectionKind::RelayTcp);
  EXPECT_TRUE(stats->kind_changed);
  // direct_p2p 30.5 + 10.6 s, relay_tcp 9.5 + 10.4 s: fractions dropped after summing.
  EXPECT_EQ(stats->kind_secs, (std::vector<protocol::KindSecs>{{ConnectionKind::DirectP2p, 41},
                                                               {ConnectionKind::RelayTcp, 19}}));
  // Building is repeatable: the tally itself keeps its open span.
  EXPECT_EQ(tally_.kind_totals().size(), 2u);
}

TEST_F(Tally, SamplesKeepTheLargestCountersOnceAPathIsKnown) {
  tally_.note_sample(std::nullopt,
                     std::pair<uint64_t, uint64_t>{99, 99});  // no path on either side
  EXPECT_EQ(tally_.bytes_sent(), 0u);
  tally_.note_sample(NetworkPath::Lan, std::pair<uint64_t, uint64_t>{500, 400});
  tally_.note_sample(NetworkPath::Relay, std::pair<uint64_t, uint64_t>{100, 900});
  EXPECT_EQ(tally_.bytes_sent(), 500u);
  EXPECT_EQ(tally_.bytes_received(), 900u);
  tally_.note_sample(std::nullopt, std::nullopt);  // the last reading, no pair any more
  EXPECT_EQ(tally_.path(), NetworkPath::Relay);
  EXPECT_EQ(tally_.bytes_sent(), 500u);
}

TEST_F(Tally, ResolutionByTheShorterSide) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> pictures;
    Resolution resolution;
  };
  const Case cases[] = {
      {{}, Resolution::Le720p},
      {{{1280, 720}}, Resolution::Le720p},
      {{{1280, 721}}, Resolution::Le1080p},
      {{{1920, 1080}}, Resolution::Le1080p},
      {{{2560, 1080}}, Resolution::Le1080p},
      {{{1080, 1921}}, Resolution::Le1080p},
      {{{2560, 1440}}, Resolution::Gt1080p},
      {{{2560, 1440}, {1280, 720}}, Resolution::Gt1080p},  // the largest picture counts
      {{{4000, 100}, {800, 600}}, Resolution::Le720p},     // a wide strip is not large
  };
  for (const Case& c : cases) {
    SessionStatsTally tally;
    tally.note_codec(Codec::Vp9);
    tally.note_sample(NetworkPath::Lan, std::nullopt);
    for (auto [w, h] : c.pictures)
      stats_note_picture(tally, w, h);
    EXPECT_EQ(tally.build(id_, 1, at(0s))->resolution, c.resolution);
  }
}

TEST(SessionStatsStore, KeepsTheHundredNewestAndWakesTheConnection) {
  SessionStatsStore store;
  int wakes = 0;
  store.set_wakeup([&] { ++wakes; });
  for (uint64_t i = 0; i < 101; ++i) {
    protocol::SessionStats s;
    s.duration_secs = i;
    queue_session_stats(store, s);
  }
  EXPECT_EQ(wakes, 101);
  const auto taken = take_session_stats(store);
  ASSERT_EQ(taken.size(), 100u);
  EXPECT_EQ(taken.front().duration_secs, 1u);
  EXPECT_EQ(taken.back().duration_secs, 100u);
  EXPECT_TRUE(take_session_stats(store).empty());
}

TEST(SessionStatsStore, SendsOnlyWhenTheHubTakesThem) {
  LogCapture capture;
  SessionStatsStore store;
  store.queue({});
  store.queue({});
  EXPECT_TRUE(stats_on_wakeup(store, StatsAnswer::Unknown).empty());  // still waiting
  EXPECT_EQ(stats_on_wakeup(store, StatsAnswer::Yes).size(), 2u);
  store.queue({});
  store.queue({});
  store.queue({});
  EXPECT_TRUE(stats_on_wakeup(store, StatsAnswer::No).empty());
  EXPECT_TRUE(stats_on_wakeup(store, StatsAnswer::No).empty());  // nothing dropped: no line
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "DEBUG kestrovan_streamer::agent the server does not take session statistics "
                "dropped=3"}));
  EXPECT_TRUE(stats_on_wakeup(store, StatsAnswer::Yes).empty());
}

}  // namespace
}  // namespace kestrovan::hub
