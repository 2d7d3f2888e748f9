// NackFilter and ResendTap: keep the NACK responder from resending a video packet that is still
// waiting in the pacer, or that left too recently for the viewer to have seen it.
//
// Both share one record of sent packets. NackFilter sits between the NACK responder and the
// pacer: on the write side it sees every RTP packet on its way to the pacer (resends included)
// and notes it as handed over, and it remembers the sender reports that leave; on the read side it
// takes the round-trip time from the viewer's report blocks and drops from each generic NACK the
// numbers that are repeats, before the responder sees them. ResendTap sits below the pacer and
// notes each RTP packet as left when the pacer lets it go. NackFilter logs its counts at most
// every 5 s under "kestrovan_streamer::nack_filter".
//
// The interceptors live on the chain's sequence; the record is shared behind its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "webrtc/interceptor/interceptor.h"
#include "webrtc/interceptor/interceptor_chain.h"
#include "webrtc/interceptor/report_rtt.h"

namespace kestrovan::session {

using webrtc::ChainMessage;
using platform::SteadyTime;

inline constexpr char kNackFilterLogTarget[] = "kestrovan_streamer::nack_filter";

// What is known of one sent packet: handed to the pacer (left false) or gone to the network
// (left true), at that time.
struct SentPacket {
  bool left = false;
  SteadyTime time;
};

class SentPackets {
 public:
  // Past this many entries, an insert prunes every entry 5 s old or older.
  static constexpr size_t kPruneAbove = 4096;
  static constexpr std::chrono::seconds kPruneAge{5};

  void record(uint32_t ssrc, uint16_t seq, bool left, SteadyTime time);
  std::optional<SentPacket> find(uint32_t ssrc, uint16_t seq) const;
  size_t size() const;

 private:
  static uint64_t key(uint32_t ssrc, uint16_t seq) { return (uint64_t{ssrc} << 16) | seq; }

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, SentPacket> packets_;  // guarded by mutex_
};

class NackFilter final : public webrtc::Interceptor {
 public:
  // `session` names the session in the log line; empty leaves the field out.
  NackFilter(std::shared_ptr<SentPackets> sent, std::string session = {});

  std::string_view name() const override { return "nack filter"; }
  void handle_read(ChainMessage message) override;
  std::optional<ChainMessage> poll_read() override;
  void handle_write(ChainMessage message) override;
  std::optional<ChainMessage> poll_write() override;
  void close() override;

  std::optional<std::chrono::nanoseconds> rtt() const { return rtt_.rtt(); }
  uint64_t answered() const { return answered_; }
  uint64_t repeats() const { return repeats_; }
  // The window within which a packet that left counts as still on its way.
  std::chrono::nanoseconds window() const;

 private:
  // The read side of an RTCP message; none when nothing is left to pass on.
  std::optional<ChainMessage> filter_rtcp(ChainMessage message);
  std::optional<rtc::GenericNack> filter_nack(const rtc::GenericNack& nack, SteadyTime now);
  void maybe_report(SteadyTime now);

  std::shared_ptr<SentPackets> sent_;
  std::string session_;
  webrtc::ReportRtt rtt_;
  uint64_t answered_ = 0;
  uint64_t repeats_ = 0;
  struct Report {
    SteadyTime at;
    uint64_t answered;
    uint64_t repeats;
  };
  std::optional<Report> last_report_;
  std::deque<ChainMessage> reads_;
  std::deque<ChainMessage> writes_;
};

class ResendTap final : public webrtc::QueueingInterceptor {
 public:
  explicit ResendTap(std::shared_ptr<SentPackets> sent) : sent_(std::move(sent)) {}
  std::string_view name() const override { return "resend tap"; }
  void handle_write(ChainMessage message) override;

 private:
  std::shared_ptr<SentPackets> sent_;
};

// The two interceptors' factories over one fresh record (one pair per peer connection).
struct NackFilterPair {
  std::shared_ptr<SentPackets> sent;
  webrtc::InterceptorFactory filter;
  webrtc::InterceptorFactory tap;
};
NackFilterPair make_nack_filter_pair(std::string session = {});

}  // namespace kestrovan::session
