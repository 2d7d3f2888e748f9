// RTCP sender and receiver reports (RFC 3550 section 6.4).
//
// ReceiverReports, read side: keeps the reception statistics of every remote stream (appendix
// A.3: extended highest sequence number, expected and lost packets; A.8: interarrival jitter) and
// the arrival of the stream's last sender report; every `interval` it sends one receiver report
// with a block for each stream that has sent something.
// SenderReports, write side: counts the packets and payload octets of every local stream; every
// `interval` it sends a sender report for each stream that has sent something, with the NTP time
// of the moment and the RTP timestamp that corresponds to it.
//
// Both pass every message on unchanged; their reports enter at their own positions on the write
// side. One sequence (the chain's driver).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "webrtc/interceptor/feedback_sender.h"
#include "webrtc/interceptor/interceptor.h"
#include "webrtc/interceptor/report_rtt.h"
#include "webrtc/interceptor/sequence_unwrapper.h"

namespace kestrovan::webrtc {

struct ReceiverReportSettings {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // The reporter's SSRC while the connection has no local stream.
  uint32_t sender_ssrc = 1;
};

// The reception statistics of one remote stream.
class ReceptionStats {
 public:
  explicit ReceptionStats(uint32_t clock_rate) : clock_rate_(clock_rate) {}
  void on_rtp(const rtc::RtpHeader& header, SteadyTime now);
  void on_sender_report(const rtc::SenderReport& sr, SteadyTime now);
  bool has_packets() const { return received_ > 0; }
  // The block for a report sent at `now`; starts the next reporting interval.
  rtc::ReportBlock make_block(uint32_t ssrc, SteadyTime now);

 private:
  uint32_t clock_rate_;
  SequenceUnwrapper unwrapper_;
  int64_t base_ = 0;
  int64_t max_ = 0;
  uint64_t received_ = 0;
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  double jitter_ = 0;  // in RTP timestamp units
  std::optional<int64_t> last_transit_;
  std::optional<SteadyTime> epoch_;
  uint32_t last_sr_ = 0;
  std::optional<SteadyTime> last_sr_at_;
};

class ReceiverReports final : public QueueingInterceptor {
 public:
  explicit ReceiverReports(ReceiverReportSettings settings = {});

  std::string_view name() const override { return "receiver reports"; }
  void handle_read(ChainMessage message) override;
  std::optional<SteadyTime> poll_timeout() const override { return next_; }
  void handle_timeout(SteadyTime now) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(uint32_t ssrc) override;
  void close() override;

 private:
  ReceiverReportSettings settings_;
  std::map<uint32_t, ReceptionStats> streams_;  // by remote SSRC
  FeedbackSender sender_;
  std::optional<SteadyTime> next_;
};

struct SenderReportSettings {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  NtpMapping ntp;  // the wall-clock time of the reports
};

class SenderReports final : public QueueingInterceptor {
 public:
  explicit SenderReports(SenderReportSettings settings);

  std::string_view name() const override { return "sender reports"; }
  void handle_write(ChainMessage message) override;
  std::optional<SteadyTime> poll_timeout() const override { return next_; }
  void handle_timeout(SteadyTime now) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;
  void close() override;

 private:
  struct Sent {
    uint32_t clock_rate = 0;
    uint32_t packets = 0;  // RFC 3550 6.4.1: both counts wrap at 2^32
    uint32_t octets = 0;
    uint32_t last_timestamp = 0;
    std::optional<SteadyTime> last_at;
  };

  SenderReportSettings settings_;
  std::map<uint32_t, Sent> streams_;  // by local SSRC
  std::optional<SteadyTime> next_;
};

}  // namespace kestrovan::webrtc
