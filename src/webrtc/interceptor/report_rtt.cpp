#include "webrtc/interceptor/report_rtt.h"

#include <variant>

namespace kestrovan::webrtc {
namespace {

// RFC 868: 1900-01-01 to 1970-01-01 in seconds.
constexpr uint64_t kNtpUnixOffset = 2'208'988'800ULL;

}  // namespace

void ReportRtt::on_sender_report_sent(uint32_t ntp_middle, platform::SteadyTime sent) {
  sent_.push_back({ntp_middle, sent});
  while (sent_.size() > kSentReports)
    sent_.pop_front();
}

bool ReportRtt::on_report_block(const rtc::ReportBlock& block, platform::SteadyTime now) {
  if (block.last_sender_report == 0)
    return false;
  const Sent* match = nullptr;
  for (const auto& s : sent_) {
    if (s.ntp_middle == block.last_sender_report) {
      match = &s;
      break;
    }
  }
  if (!match)
    return false;
  // DLSR is in units of 1/65,536 s.
  const auto delay = std::chrono::nanoseconds(
      static_cast<int64_t>(block.delay_since_last_sender_report) * 1'000'000'000 / 65536);
  auto elapsed = now - match->at;
  if (elapsed < elapsed.zero())
    elapsed = elapsed.zero();
  if (elapsed < delay)
    return false;
  rtt_ = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - delay);
  return true;
}

bool ReportRtt::on_reports_received(const rtc::RtcpBatch& packets, platform::SteadyTime now) {
  bool set = false;
  for (const auto& p : packets) {
    const std::vector<rtc::ReportBlock>* blocks = nullptr;
    if (const auto* rr = std::get_if<rtc::ReceiverReport>(&p))
      blocks = &rr->report_blocks;
    else if (const auto* sr = std::get_if<rtc::SenderReport>(&p))
      blocks = &sr->report_blocks;
    if (!blocks)
      continue;
    for (const auto& b : *blocks)
      set |= on_report_block(b, now);
  }
  return set;
}

uint64_t NtpMapping::ntp_at(platform::SteadyTime t) const {
  const auto since_unix =
      std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()) +
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - steady);
  const int64_t ns = since_unix.count() < 0 ? 0 : since_unix.count();
  const uint64_t seconds = static_cast<uint64_t>(ns / 1'000'000'000) + kNtpUnixOffset;
  const uint64_t fraction = (static_cast<uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000ULL;
  return (seconds << 32) | fraction;
}

}  // namespace kestrovan::webrtc
