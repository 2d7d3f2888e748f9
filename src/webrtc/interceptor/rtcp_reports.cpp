#include "webrtc/interceptor/rtcp_reports.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"

namespace kestrovan::webrtc {
namespace {

// RFC 3550 6.4.1: the cumulative number of packets lost is a signed 24-bit field.
constexpr int64_t kMaxCumulativeLost = 0x7FFFFF;
constexpr int64_t kMinCumulativeLost = -0x800000;
// RFC 3550 6.1: at most 31 report blocks in one report.
constexpr size_t kMaxBlocks = 31;

// RTP timestamp units of a steady-clock duration.
int64_t rtp_units(std::chrono::nanoseconds d, uint32_t clock_rate) {
  return static_cast<int64_t>((static_cast<__int128>(d.count()) * clock_rate) / 1'000'000'000);
}

}  // namespace

void ReceptionStats::on_rtp(const rtc::RtpHeader& header, SteadyTime now) {
  const int64_t n = unwrapper_.unwrap(header.sequence_number);
  if (received_ == 0) {
    base_ = n;
    max_ = n;
  }
  ++received_;
  // Jitter (A.8) from packets in order only: a resend or a late packet carries an old timestamp
  // and says nothing about the network's variation.
  const bool in_order = n >= max_;
  max_ = std::max(max_, n);
  if (!in_order || clock_rate_ == 0)
    return;
  if (!epoch_)
    epoch_ = now;
  const int64_t arrival = rtp_units(now - *epoch_, clock_rate_);
  const int64_t transit = arrival - static_cast<int64_t>(header.timestamp);
  if (last_transit_) {
    // The difference of two 32-bit timestamps taken modulo 2^32.
    const auto d = static_cast<int32_t>(static_cast<uint32_t>(transit - *last_transit_));
    jitter_ += (std::abs(static_cast<double>(d)) - jitter_) / 16.0;
  }
  last_transit_ = transit;
}

void ReceptionStats::on_sender_report(const rtc::SenderReport& sr, SteadyTime now) {
  last_sr_ = sr.ntp_middle();
  last_sr_at_ = now;
}

rtc::ReportBlock ReceptionStats::make_block(uint32_t ssrc, SteadyTime now) {
  rtc::ReportBlock b;
  b.ssrc = ssrc;
  const uint64_t expected = static_cast<uint64_t>(max_ - base_ + 1);
  const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
  b.cumulative_lost =
      static_cast<int32_t>(std::clamp(lost, kMinCumulativeLost, kMaxCumulativeLost));
  const int64_t expected_interval = static_cast<int64_t>(expected - expected_prior_);
  const int64_t received_interval = static_cast<int64_t>(received_ - received_prior_);
  const int64_t lost_interval = expected_interval - received_interval;
  expected_prior_ = expected;
  received_prior_ = received_;
  b.fraction_lost =
      (expected_interval <= 0 || lost_interval <= 0)
          ? 0
          : static_cast<uint8_t>(std::min<int64_t>((lost_interval << 8) / expected_interval, 255));
  b.extended_highest_sequence = static_cast<uint32_t>(max_);
  b.jitter = static_cast<uint32_t>(jitter_);
  if (last_sr_at_) {
    b.last_sender_report = last_sr_;
    const auto held = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_sr_at_);
    b.delay_since_last_sender_report =
        static_cast<uint32_t>(std::max<int64_t>(held.count(), 0) * 65536 / 1'000'000'000);
  }
  return b;
}

ReceiverReports::ReceiverReports(ReceiverReportSettings settings)
    : settings_(settings), sender_(settings.sender_ssrc) {
  CHECK(settings_.interval > std::chrono::nanoseconds::zero());
}

void ReceiverReports::handle_read(ChainMessage message) {
  if (message.is_rtp()) {
    auto it = streams_.find(message.rtp().header.ssrc);
    if (it != streams_.end()) {
      it->second.on_rtp(message.rtp().header, message.now);
      if (!next_)
        next_ = message.now + settings_.interval;
    }
  } else {
    for (const auto& p : message.rtcp()) {
      if (const auto* sr = std::get_if<rtc::SenderReport>(&p)) {
        auto it = streams_.find(sr->ssrc);
        if (it != streams_.end())
          it->second.on_sender_report(*sr, message.now);
      }
    }
  }
  queue_read(std::move(message));
}

void ReceiverReports::handle_timeout(SteadyTime now) {
  if (!next_ || now < *next_)
    return;
  next_ = now + settings_.interval;
  const uint32_t reporter = sender_.ssrc();
  rtc::RtcpBatch out;
  rtc::ReceiverReport rr{reporter, {}, {}};
  for (auto& [ssrc, stats] : streams_) {
    if (!stats.has_packets())
      continue;
    rr.report_blocks.push_back(stats.make_block(ssrc, now));
    if (rr.report_blocks.size() == kMaxBlocks) {
      out.push_back(std::move(rr));
      rr = rtc::ReceiverReport{reporter, {}, {}};
    }
  }
  if (!rr.report_blocks.empty())
    out.push_back(std::move(rr));
  if (!out.empty())
    queue_write(ChainMessage::of_rtcp(now, std::move(out)));
}

void ReceiverReports::bind_local_stream(const StreamInfo& info) {
  sender_.bind(info.ssrc);
}

void ReceiverReports::unbind_local_stream(uint32_t ssrc) {
  sender_.unbind(ssrc);
}

void ReceiverReports::bind_remote_stream(const StreamInfo& info) {
  auto [it, added] = streams_.try_emplace(info.ssrc, info.clock_rate());
  (void)it;
  (void)added;
}

void ReceiverReports::unbind_remote_stream(uint32_t ssrc) {
  streams_.erase(ssrc);
}

void ReceiverReports::close() {
  QueueingInterceptor::close();
  streams_.clear();
  next_.reset();
}

SenderReports::SenderReports(SenderReportSettings settings) : settings_(settings) {
  CHECK(settings_.interval > std::chrono::nanoseconds::zero());
}

void SenderReports::handle_write(ChainMessage message) {
  if (message.is_rtp()) {
    const auto& packet = message.rtp();
    auto it = streams_.find(packet.header.ssrc);
    if (it != streams_.end()) {
      auto& s = it->second;
      ++s.packets;
      s.octets += static_cast<uint32_t>(packet.payload.size());
      s.last_timestamp = packet.header.timestamp;
      s.last_at = message.now;
      if (!next_)
        next_ = message.now + settings_.interval;
    }
  }
  queue_write(std::move(message));
}

void SenderReports::handle_timeout(SteadyTime now) {
  if (!next_ || now < *next_)
    return;
  next_ = now + settings_.interval;
  rtc::RtcpBatch out;
  const uint64_t ntp = settings_.ntp.ntp_at(now);
  for (const auto& [ssrc, s] : streams_) {
    if (!s.last_at)
      continue;
    rtc::SenderReport sr;
    sr.ssrc = ssrc;
    sr.ntp_timestamp = ntp;
    // The timestamp the stream's clock shows now: the last packet's, advanced by the time since.
    sr.rtp_timestamp = static_cast<uint32_t>(
        s.last_timestamp + static_cast<uint32_t>(rtp_units(now - *s.last_at, s.clock_rate)));
    sr.packet_count = s.packets;
    sr.octet_count = s.octets;
    out.push_back(std::move(sr));
  }
  if (!out.empty())
    queue_write(ChainMessage::of_rtcp(now, std::move(out)));
}

void SenderReports::bind_local_stream(const StreamInfo& info) {
  streams_[info.ssrc].clock_rate = info.clock_rate();
}

void SenderReports::unbind_local_stream(uint32_t ssrc) {
  streams_.erase(ssrc);
}

void SenderReports::close() {
  QueueingInterceptor::close();
  streams_.clear();
  next_.reset();
}

}  // namespace kestrovan::webrtc
