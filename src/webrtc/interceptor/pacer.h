// Pacer: spreads outgoing RTP over time at the pacing rate instead of sending each picture as one
// burst. RTP packets on the write side wait in the pacer's queue; a packet may leave once the
// bytes sent before it have had their time at the pacing rate, and every packet that is due
// leaves at each tick (the pacer asks for a tick every `tick` while it holds packets). A packet
// leaves with the instant it left as its message time, so the interceptors below see when it
// really went out. RTCP is not paced.
//
// The queue has three classes, served in this order, each first in first out: audio (packets of
// a bound local audio stream), retransmissions (messages the NACK responder marked), then all
// other media. So a resend the viewer waits for does not queue behind pictures the encoder made
// after the loss, and sound is not held up by a large picture.
//
// An idle pacer keeps a burst's credit (40 ms at the pacing rate, at most 63,000 bytes): the
// packets of an ordinary picture leave together, as soon as it is made, and only what goes beyond
// the credit waits its turn.
//
// The pacing rate starts at `initial_rate` and follows the congestion controller: a read-side
// message that carries a bitrate estimate sets the rate to that estimate times `pacing_factor`
// (above 1, so that the encoder's own rate, the packet headers and resends drain). When the
// encoder makes more than that for a while (it follows a falling estimate late), the queue would
// grow without bound; the pacer then sends faster, so that what is queued drains before its
// oldest packet has waited `queue_time_limit`.
//
// The queue holds at most `queue_limit` packets; a packet that finds it full is dropped and
// counted. One sequence (the chain's driver).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>

#include "webrtc/interceptor/interceptor.h"

namespace kestrovan::webrtc {

struct PacerSettings {
  double initial_rate = 1'000'000;  // bit/s
  size_t queue_limit = 4096;        // packets
  double pacing_factor = 2.5;
  std::chrono::nanoseconds tick = std::chrono::milliseconds(5);
  std::chrono::nanoseconds queue_time_limit = std::chrono::seconds(2);
  // The credit a pacer keeps while it has nothing to send: this much time at the pacing rate,
  // and no more than `burst_bytes`. A picture that fits leaves at once; a larger one (a
  // keyframe) is spread from there on.
  std::chrono::nanoseconds burst_interval = std::chrono::milliseconds(40);
  double burst_bytes = 63'000;
};

class Pacer final : public Interceptor {
 public:
  explicit Pacer(PacerSettings settings = {});

  std::string_view name() const override { return "pacer"; }
  void handle_read(ChainMessage message) override;
  std::optional<ChainMessage> poll_read() override;
  void handle_write(ChainMessage message) override;
  std::optional<ChainMessage> poll_write() override;
  std::optional<SteadyTime> poll_timeout() const override;
  void handle_timeout(SteadyTime now) override;
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;
  void close() override;

  // The rate the estimate asks for (before any draining of a long queue).
  double rate() const { return rate_; }
  size_t queued() const;
  uint64_t dropped() const { return dropped_; }

 private:
  enum Class : size_t { kAudio, kRetransmission, kMedia, kClasses };

  void release_due(SteadyTime now);
  // The rate the next packet leaves at: the pacing rate, or faster when the queue would not
  // drain within the time limit.
  double sending_rate(SteadyTime now) const;
  std::deque<ChainMessage>* next_queue();

  PacerSettings settings_;
  double rate_;
  std::array<std::deque<ChainMessage>, kClasses> queues_;  // RTP waiting to leave, by class
  double queued_bits_ = 0;
  std::set<uint32_t> audio_ssrcs_;
  std::deque<ChainMessage> reads_;   // read side, unchanged
  std::deque<ChainMessage> writes_;  // what leaves, in order
  // The earliest instant the packet at the head of the queue may leave.
  std::optional<SteadyTime> budget_;
  std::optional<SteadyTime> last_release_;
  uint64_t dropped_ = 0;
  std::optional<SteadyTime> last_drop_log_;
};

}  // namespace kestrovan::webrtc
