// The round-trip time from RTCP report blocks (RFC 3550 section 6.4.1): a block's LSR field
// echoes the middle 32 bits of the NTP timestamp of a sender report we sent, and its DLSR field
// says how long the peer held it (in 1/65,536 s); the time since we sent that report, less the
// holding time, is the round trip.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/clock.h"
#include "rtc/rtcp_packet.h"

namespace kestrovan::webrtc {

class ReportRtt {
 public:
  // How many sent reports are remembered, oldest dropped first.
  static constexpr size_t kSentReports = 32;

  // A sender report left at `sent`.
  void on_sender_report_sent(uint32_t ntp_middle, platform::SteadyTime sent);
  // Every report block of the RR and SR packets of one compound packet that arrived at `now`;
  // the latest usable block sets the round trip. Blocks with LSR 0 (no report received yet), an
  // LSR that matches no remembered report, or a holding time longer than the elapsed time are
  // passed over. True when a block set it.
  bool on_reports_received(const rtc::RtcpBatch& packets, platform::SteadyTime now);
  bool on_report_block(const rtc::ReportBlock& block, platform::SteadyTime now);

  std::optional<std::chrono::nanoseconds> rtt() const { return rtt_; }

 private:
  struct Sent {
    uint32_t ntp_middle;
    platform::SteadyTime at;
  };
  std::deque<Sent> sent_;  // oldest first, at most kSentReports
  std::optional<std::chrono::nanoseconds> rtt_;
};

// NTP timestamps (RFC 3550 section 4: seconds since 1900 in the high 32 bits, the fraction in the
// low 32) for instants of the steady clock, through one pairing of the steady and the system
// clock taken when the mapping is made.
struct NtpMapping {
  platform::SteadyTime steady{};
  platform::SystemTime system{};

  uint64_t ntp_at(platform::SteadyTime t) const;
};

}  // namespace kestrovan::webrtc
