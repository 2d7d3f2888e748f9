#include "session/media/nack_filter.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace kestrovan::session {
namespace {

using namespace std::chrono_literals;
using Seqs = std::vector<uint16_t>;

const SteadyTime kT0{std::chrono::seconds(100)};
constexpr uint32_t kVideo = 0xABCD;
constexpr uint32_t kViewer = 0x9999;

rtc::RtpPacket packet(uint16_t seq) {
  rtc::RtpPacket p;
  p.header.ssrc = kVideo;
  p.header.sequence_number = seq;
  return p;
}

class LogCapture : public log::Sink {
 public:
  LogCapture() { previous_ = log::replace_sink_for_testing(this); }
  ~LogCapture() override { log::replace_sink_for_testing(previous_); }
  bool enabled(log::Level, std::string_view target) const override {
    return target == kNackFilterLogTarget;
  }
  void write(const log::Record& r) override { lines.push_back(log::format_body(r)); }
  std::vector<std::string> lines;

 private:
  log::Sink* previous_ = nullptr;
};

// The pair as the chain holds it: the filter above the pacer, the tap below it.
struct Fixture {
  std::shared_ptr<SentPackets> sent = std::make_shared<SentPackets>();
  NackFilter filter{sent, "s1"};
  ResendTap tap{sent};

  void handed_to_pacer(uint16_t seq, SteadyTime at) {
    filter.handle_write(ChainMessage::of_rtp(at, packet(seq)));
    ASSERT_TRUE(filter.poll_write().has_value());
  }
  void left(uint16_t seq, SteadyTime at) {
    tap.handle_write(ChainMessage::of_rtp(at, packet(seq)));
    ASSERT_TRUE(tap.poll_write().has_value());
  }
  void sender_report_sent(uint32_t ntp_middle, SteadyTime at) {
    rtc::SenderReport sr;
    sr.ssrc = kVideo;
    sr.ntp_timestamp = uint64_t{ntp_middle} << 16;
    filter.handle_write(ChainMessage::of_rtcp(at, {sr}));
    ASSERT_TRUE(filter.poll_write().has_value());
  }
  // What of the compound [RR, NACK(seqs)] passes at `at`: the NACK's numbers, or none when the
  // compound was not passed on at all.
  std::optional<Seqs> nack(const Seqs& seqs, SteadyTime at, bool with_report = false) {
    rtc::RtcpBatch batch;
    if (with_report)
      batch.push_back(rtc::ReceiverReport{kViewer, {}, {}});
    batch.push_back(rtc::GenericNack::from_sequence_numbers(kViewer, kVideo, seqs));
    filter.handle_read(ChainMessage::of_rtcp(at, batch));
    auto out = filter.poll_read();
    if (!out)
      return std::nullopt;
    Seqs kept;
    for (const auto& p : out->rtcp()) {
      if (const auto* n = std::get_if<rtc::GenericNack>(&p)) {
        EXPECT_EQ(n->sender_ssrc, kViewer);
        EXPECT_EQ(n->media_ssrc, kVideo);
        for (auto s : n->sequence_numbers())
          kept.push_back(s);
      }
    }
    return kept;
  }
  void rtt(std::chrono::milliseconds rtt) {
    sender_report_sent(0x4242, kT0);
    rtc::ReportBlock b;
    b.ssrc = kVideo;
    b.last_sender_report = 0x4242;
    filter.handle_read(ChainMessage::of_rtcp(kT0 + rtt, {rtc::ReceiverReport{kViewer, {b}, {}}}));
    ASSERT_TRUE(filter.poll_read().has_value());
  }
};

TEST(NackFilter, APacketStillInThePacerIsARepeatUntilItLeftAndTheWindowPassed) {
  Fixture f;
  f.handed_to_pacer(10, kT0);
  EXPECT_EQ(f.nack({10}, kT0 + 1s), std::nullopt);
  EXPECT_EQ(f.filter.repeats(), 1u);
  f.left(10, kT0 + 1100ms);
  EXPECT_EQ(f.nack({10}, kT0 + 1150ms), std::nullopt);  // left 50 ms ago; window 100 ms
  EXPECT_EQ(f.nack({10}, kT0 + 1200ms), Seqs{10});
  EXPECT_EQ(f.filter.answered(), 1u);
  EXPECT_EQ(f.filter.repeats(), 2u);

  // A packet still not sent after 3 s is asked for again (the pacer's queue is not that long).
  f.handed_to_pacer(20, kT0);
  EXPECT_EQ(f.nack({20}, kT0 + 2999ms), std::nullopt);
  EXPECT_EQ(f.nack({20}, kT0 + 3s), Seqs{20});
  // Never sent, or forgotten: passed on.
  EXPECT_EQ(f.nack({30}, kT0), Seqs{30});
}

TEST(NackFilter, TheWindowIsTheRoundTripWithATenMillisecondFloor) {
  struct Case {
    std::optional<std::chrono::milliseconds> rtt;
    std::chrono::milliseconds window;
  } cases[] = {{std::nullopt, 100ms}, {40ms, 40ms}, {5ms, 10ms}, {10ms, 10ms}, {11ms, 11ms}};
  for (const auto& c : cases) {
    Fixture f;
    if (c.rtt)
      f.rtt(*c.rtt);
    EXPECT_EQ(f.filter.window(), c.window);
  }
  // rtt 40 ms: a resend 20 ms old is dropped, one 50 ms old passes.
  Fixture f;
  f.rtt(40ms);
  f.left(7, kT0 + 1s);
  EXPECT_EQ(f.nack({7}, kT0 + 1020ms), std::nullopt);
  EXPECT_EQ(f.nack({7}, kT0 + 1050ms), Seqs{7});
}

TEST(NackFilter, RoundTripFromTheViewersReportBlocks) {
  Fixture f;
  f.sender_report_sent(0x1111, kT0);
  f.sender_report_sent(0x2222, kT0 + 1s);
  rtc::ReportBlock unknown;
  unknown.last_sender_report = 0x3333;
  f.filter.handle_read(
      ChainMessage::of_rtcp(kT0 + 2s, {rtc::ReceiverReport{kViewer, {unknown}, {}}}));
  EXPECT_EQ(f.filter.rtt(), std::nullopt);  // matches no report we sent
  rtc::ReportBlock known;
  known.last_sender_report = 0x2222;
  known.delay_since_last_sender_report = 65536 / 10;  // held 100 ms
  rtc::SenderReport sr;
  sr.report_blocks = {known};
  f.filter.handle_read(ChainMessage::of_rtcp(kT0 + 1180ms, {sr}));
  ASSERT_TRUE(f.filter.rtt().has_value());
  EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(*f.filter.rtt()), 80ms);
}

TEST(NackFilter, RepeatsAreTakenOutOfANackAndAnAllRepeatCompoundIsNotPassedOn) {
  Fixture f;
  for (uint16_t s : {3, 5})
    f.left(s, kT0);
  // Five numbers, two of them repeats: the other three remain, the report beside them too.
  EXPECT_EQ(f.nack({1, 2, 3, 4, 5}, kT0 + 10ms, /*with_report=*/true), (Seqs{1, 2, 4}));
  // All repeats: the NACK disappears; alone in its compound, the compound is not passed on;
  // beside a report, the report goes on alone.
  EXPECT_EQ(f.nack({3, 5}, kT0 + 20ms), std::nullopt);
  EXPECT_EQ(f.nack({3, 5}, kT0 + 20ms, /*with_report=*/true), Seqs{});
  // RTP passes unchanged.
  f.filter.handle_read(ChainMessage::of_rtp(kT0, packet(1)));
  EXPECT_TRUE(f.filter.poll_read()->is_rtp());
}

TEST(NackFilter, LogsItsCountsAtMostEveryFiveSecondsAndOnlyWhenTheyChanged) {
  LogCapture log;
  Fixture f;
  f.left(1, kT0);
  for (int i = 0; i < 40; ++i)  // 8 s of NACKs every 200 ms, half of them repeats
    f.nack({1, 2}, kT0 + i * 200ms);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            "DEBUG kestrovan_streamer::nack_filter: retransmission requests in the last 5s "
            "session=s1 answered=1 repeats=1 rtt_ms=none");
  EXPECT_EQ(log.lines[1],
            "DEBUG kestrovan_streamer::nack_filter: retransmission requests in the last 5s "
            "session=s1 answered=50 repeats=0 rtt_ms=none");
  // Quiet seconds: nothing new to say at the next chance.
  f.filter.handle_read(ChainMessage::of_rtcp(kT0 + 20s, {rtc::ReceiverReport{kViewer, {}, {}}}));
  EXPECT_EQ(log.lines.size(), 2u);
}

TEST(SentPackets, PrunesEntriesFiveSecondsOldOnceItHoldsMoreThan4096) {
  SentPackets sent;
  for (uint32_t i = 0; i < 4096; ++i)
    sent.record(1, static_cast<uint16_t>(i), true, kT0);
  EXPECT_EQ(sent.size(), 4096u);
  sent.record(2, 0, false, kT0 + 4999ms);  // 4097 entries, none 5 s old
  EXPECT_EQ(sent.size(), 4097u);
  sent.record(2, 1, false, kT0 + 5s);  // now the first 4096 are 5 s old
  EXPECT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent.find(2, 0).has_value());
  EXPECT_FALSE(sent.find(2, 0)->left);
  EXPECT_FALSE(sent.find(1, 0).has_value());
}

}  // namespace
}  // namespace kestrovan::session
