// The send-side bandwidth estimator of Google Congestion Control (draft-ietf-rmcat-gcc-02), fed
// with transport-wide feedback. Two controllers run side by side and the lower rate wins, kept
// within the configured floor and ceiling:
//
// - Delay-based (section 5): packets are grouped by send time (5 ms bursts); the variation of the
//   inter-group delay feeds a trend filter (the slope of a linear fit over the smoothed
//   accumulated delay of the last 20 groups); the trend is compared with an adaptive threshold
//   (over-use, normal, under-use); an AIMD rate controller increases the rate (multiplicatively
//   by up to 8 % a second, additively once the link's capacity is known), holds it, or cuts it to
//   0.85 of the rate the receiver acknowledged.
// - Loss-based (section 6): over windows of at least 500 ms and 20 packets, the rate goes up 5 %
//   below 2 % loss, holds from 2 % to 10 %, and goes down by half the loss fraction above 10 %.
//
// Pure computation on times and sizes given by the caller; no clock. One sequence.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace kestrovan::webrtc {

using platform::SteadyTime;

struct GccSettings {
  double start_bitrate = 1'000'000;  // bit/s
  double min_bitrate = 150'000;
  double max_bitrate = 4'000'000;
};

// One packet the feedback reports: when it left (our clock), when it arrived (the receiver's
// clock, in microseconds on the feedback's own scale) or that it was lost, and its size.
struct PacketFeedback {
  SteadyTime sent;
  std::optional<int64_t> arrival_us;
  size_t size = 0;  // bytes on the wire, RTP header included
};

enum class BandwidthUsage : uint8_t { Normal, Underusing, Overusing };

// The trend filter and the over-use detector with its adaptive threshold.
class TrendlineDetector {
 public:
  // One inter-group delta: the receive and send spacing of two groups in milliseconds and the
  // arrival time of the newer group (receiver clock, milliseconds).
  void update(double recv_delta_ms, double send_delta_ms, double arrival_ms);
  BandwidthUsage state() const { return state_; }
  double threshold() const { return threshold_; }

 private:
  void detect(double trend, double send_delta_ms, double arrival_ms);
  void update_threshold(double modified_trend, double now_ms);

  size_t num_deltas_ = 0;
  std::optional<double> first_arrival_ms_;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  std::deque<std::pair<double, double>> history_;  // (arrival ms, smoothed delay ms)
  double prev_trend_ = 0;
  double trend_ = 0;
  double threshold_ = 12.5;
  std::optional<double> last_threshold_update_ms_;
  double time_over_using_ = -1;
  int overuse_count_ = 0;
  BandwidthUsage state_ = BandwidthUsage::Normal;
};

// Groups packets into 5 ms send bursts and gives the detector one delta per completed group.
class InterArrival {
 public:
  void add(SteadyTime sent, int64_t arrival_us, TrendlineDetector& detector);

 private:
  struct Group {
    SteadyTime first_sent;
    SteadyTime last_sent;
    int64_t last_arrival_us = 0;
  };
  std::optional<Group> current_;
  std::optional<Group> previous_;
};

// The AIMD rate controller of the delay-based estimate (draft section 5.5).
class AimdRateControl {
 public:
  explicit AimdRateControl(const GccSettings& settings);

  // Applies the detector's state at `now`, with the receiver's acknowledged rate and the rate at
  // which the reported packets were sent (bit/s, when known) and the round trip; gives the new
  // delay-based rate.
  double update(BandwidthUsage usage,
                std::optional<double> acknowledged,
                std::optional<double> sent,
                std::chrono::nanoseconds rtt,
                SteadyTime now);
  double rate() const { return rate_; }

 private:
  enum class State : uint8_t { Hold, Increase, Decrease };
  double multiplicative_increase(SteadyTime now) const;
  double additive_increase(SteadyTime now, std::chrono::nanoseconds rtt) const;
  void on_capacity_sample(double acknowledged);

  GccSettings settings_;
  double rate_;
  State state_ = State::Hold;
  std::optional<SteadyTime> last_change_;
  std::optional<SteadyTime> last_decrease_;
  // The link's capacity as seen at the last decreases (kbit/s), with its normalised variance.
  std::optional<double> capacity_kbps_;
  double capacity_var_ = 0.4;
};

// The loss-based controller (draft section 6).
class LossBasedControl {
 public:
  explicit LossBasedControl(const GccSettings& settings);

  // Adds the packets of one feedback; when a window is complete, moves the rate from the
  // combined estimate `current`. Gives the loss-based rate.
  double update(size_t received,
                size_t lost,
                double current,
                std::chrono::nanoseconds rtt,
                SteadyTime now);
  double rate() const { return rate_; }
  // The loss fraction of the last complete window.
  double last_loss() const { return last_loss_; }

 private:
  GccSettings settings_;
  double rate_;
  size_t received_ = 0;
  size_t lost_ = 0;
  std::optional<SteadyTime> window_start_;
  std::optional<SteadyTime> last_decrease_;
  double last_loss_ = 0;
};

// The rate at which packets arrived at the receiver, over the last second of arrivals (or, fed
// with send times, the rate at which the reported packets were sent, the lost ones too).
class AcknowledgedBitrate {
 public:
  void add(int64_t arrival_us, size_t size);
  std::optional<double> rate() const;

 private:
  std::deque<std::pair<int64_t, size_t>> window_;  // (arrival µs, bytes), oldest first
  uint64_t bytes_ = 0;
};

// Both controllers together, fed one transport-wide feedback at a time.
class GccEstimator {
 public:
  explicit GccEstimator(GccSettings settings = {});

  // The packets of one feedback in sequence-number order, at `now`.
  void on_feedback(const std::vector<PacketFeedback>& packets, SteadyTime now);
  void set_rtt(std::chrono::nanoseconds rtt) { rtt_ = rtt; }

  // The estimate in bit/s, within the floor and the ceiling.
  double estimate() const { return estimate_; }
  double delay_based() const { return aimd_.rate(); }
  double loss_based() const { return loss_.rate(); }
  BandwidthUsage usage() const { return detector_.state(); }
  std::optional<double> acknowledged() const { return acked_.rate(); }

 private:
  GccSettings settings_;
  InterArrival inter_arrival_;
  TrendlineDetector detector_;
  AimdRateControl aimd_;
  LossBasedControl loss_;
  AcknowledgedBitrate acked_;
  AcknowledgedBitrate sent_;  // every reported packet by its send time
  std::chrono::nanoseconds rtt_ = std::chrono::milliseconds(100);
  double estimate_;
};

}  // namespace kestrovan::webrtc
