#include "webrtc/interceptor/gcc_estimator.h"

#include <algorithm>
#include <cmath>

namespace kestrovan::webrtc {
namespace {

using std::chrono::duration;
using std::chrono::nanoseconds;

// Trend filter and detector (draft section 5.3 and 5.4; the trend form of the delay filter).
constexpr size_t kTrendWindow = 20;         // groups in the linear fit
constexpr double kSmoothing = 0.9;          // of the accumulated delay
constexpr double kThresholdGain = 4.0;      // applied to the slope
constexpr size_t kMaxDeltasForGain = 60;    // the slope counts for at most this many deltas
constexpr double kOverusingTimeMs = 10.0;   // over the threshold this long before over-use
constexpr double kThresholdUp = 0.0087;     // K_u
constexpr double kThresholdDown = 0.039;    // K_d
constexpr double kMaxAdaptOffsetMs = 15.0;  // outliers beyond threshold + this do not adapt it
constexpr double kMinThreshold = 6.0;
constexpr double kMaxThreshold = 600.0;
constexpr auto kBurstTime = std::chrono::milliseconds(5);  // one group of packets

// AIMD (draft section 5.5).
constexpr double kBeta = 0.85;                // decrease to this share of the acknowledged rate
constexpr double kMultiplicativeRate = 1.08;  // per second, far from the link's capacity
constexpr double kMinIncrease = 1000;         // bit/s per update, multiplicative phase
constexpr double kMinAdditivePerSecond = 4000;
constexpr double kFrameRate = 30;  // assumed for the additive step
constexpr double kPacketBits = 1200 * 8;
constexpr auto kResponseExtra = std::chrono::milliseconds(100);  // added to the round trip
constexpr double kCapacitySmoothing = 0.05;
// The sender holds the rate back when it sends less than this share of the estimate and at
// least this share of what it sends arrives.
constexpr double kSenderLimitedShare = 0.9;

// Loss-based control (draft section 6).
constexpr auto kLossWindow = std::chrono::milliseconds(500);
constexpr size_t kLossWindowPackets = 20;
constexpr double kLowLoss = 0.02;
constexpr double kHighLoss = 0.10;
constexpr double kLossIncrease = 1.05;
constexpr auto kLossDecreaseSpacing = std::chrono::milliseconds(300);  // plus the round trip

constexpr int64_t kAckWindowUs = 1'000'000;
constexpr int64_t kAckMinSpanUs = 500'000;

double seconds(nanoseconds d) {
  return duration<double>(d).count();
}

}  // namespace

void TrendlineDetector::update(double recv_delta_ms, double send_delta_ms, double arrival_ms) {
  const double delta = recv_delta_ms - send_delta_ms;
  num_deltas_ = std::min<size_t>(num_deltas_ + 1, 1000);
  if (!first_arrival_ms_)
    first_arrival_ms_ = arrival_ms;
  accumulated_delay_ += delta;
  smoothed_delay_ = kSmoothing * smoothed_delay_ + (1 - kSmoothing) * accumulated_delay_;
  history_.emplace_back(arrival_ms - *first_arrival_ms_, smoothed_delay_);
  if (history_.size() > kTrendWindow)
    history_.pop_front();
  if (history_.size() == kTrendWindow) {
    double mean_x = 0, mean_y = 0;
    for (const auto& [x, y] : history_) {
      mean_x += x;
      mean_y += y;
    }
    mean_x /= static_cast<double>(history_.size());
    mean_y /= static_cast<double>(history_.size());
    double num = 0, den = 0;
    for (const auto& [x, y] : history_) {
      num += (x - mean_x) * (y - mean_y);
      den += (x - mean_x) * (x - mean_x);
    }
    if (den != 0)
      trend_ = num / den;
  }
  detect(trend_, send_delta_ms, arrival_ms);
}

void TrendlineDetector::detect(double trend, double send_delta_ms, double arrival_ms) {
  if (num_deltas_ < 2) {
    state_ = BandwidthUsage::Normal;
    return;
  }
  const double modified =
      static_cast<double>(std::min(num_deltas_, kMaxDeltasForGain)) * trend * kThresholdGain;
  if (modified > threshold_) {
    if (time_over_using_ < 0)
      time_over_using_ = send_delta_ms / 2;
    else
      time_over_using_ += send_delta_ms;
    ++overuse_count_;
    if (time_over_using_ > kOverusingTimeMs && overuse_count_ > 1 && trend >= prev_trend_) {
      time_over_using_ = 0;
      overuse_count_ = 0;
      state_ = BandwidthUsage::Overusing;
    }
  } else if (modified < -threshold_) {
    time_over_using_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::Underusing;
  } else {
    time_over_using_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::Normal;
  }
  prev_trend_ = trend;
  update_threshold(modified, arrival_ms);
}

void TrendlineDetector::update_threshold(double modified_trend, double now_ms) {
  if (!last_threshold_update_ms_)
    last_threshold_update_ms_ = now_ms;
  const double magnitude = std::fabs(modified_trend);
  if (magnitude > threshold_ + kMaxAdaptOffsetMs) {
    // A spike (a route change, a stall) must not drag the threshold along.
    last_threshold_update_ms_ = now_ms;
    return;
  }
  const double k = magnitude < threshold_ ? kThresholdDown : kThresholdUp;
  const double dt = std::clamp(now_ms - *last_threshold_update_ms_, 0.0, 100.0);
  threshold_ =
      std::clamp(threshold_ + k * (magnitude - threshold_) * dt, kMinThreshold, kMaxThreshold);
  last_threshold_update_ms_ = now_ms;
}

void InterArrival::add(SteadyTime sent, int64_t arrival_us, TrendlineDetector& detector) {
  if (!current_) {
    current_ = Group{sent, sent, arrival_us};
    return;
  }
  if (sent < current_->first_sent)
    return;  // sent before the group began: out of order, says nothing about the path now
  if (sent - current_->first_sent <= kBurstTime) {
    current_->last_sent = std::max(current_->last_sent, sent);
    current_->last_arrival_us = std::max(current_->last_arrival_us, arrival_us);
    return;
  }
  if (previous_) {
    const double send_delta_ms =
        duration<double, std::milli>(current_->last_sent - previous_->last_sent).count();
    const double recv_delta_ms =
        static_cast<double>(current_->last_arrival_us - previous_->last_arrival_us) / 1000.0;
    detector.update(recv_delta_ms, send_delta_ms,
                    static_cast<double>(current_->last_arrival_us) / 1000.0);
  }
  previous_ = current_;
  current_ = Group{sent, sent, arrival_us};
}

AimdRateControl::AimdRateControl(const GccSettings& settings)
    : settings_(settings), rate_(settings.start_bitrate) {}

double AimdRateControl::multiplicative_increase(SteadyTime now) const {
  const double dt = last_change_ ? std::min(seconds(now - *last_change_), 1.0) : 0.0;
  return std::max(rate_ * (std::pow(kMultiplicativeRate, dt) - 1.0), kMinIncrease);
}

double AimdRateControl::additive_increase(SteadyTime now, nanoseconds rtt) const {
  // About one packet per response time (draft 5.5): the packets of a frame at the current rate.
  const double bits_per_frame = rate_ / kFrameRate;
  const double packets_per_frame = std::max(1.0, std::ceil(bits_per_frame / kPacketBits));
  const double packet_bits = bits_per_frame / packets_per_frame;
  const double response = seconds(rtt + kResponseExtra);
  const double per_second = std::max(kMinAdditivePerSecond, packet_bits / response);
  const double dt = last_change_ ? std::min(seconds(now - *last_change_), 1.0) : 0.0;
  return per_second * dt;
}

void AimdRateControl::on_capacity_sample(double acknowledged) {
  const double sample = acknowledged / 1000;
  if (!capacity_kbps_) {
    capacity_kbps_ = sample;
  } else {
    *capacity_kbps_ = (1 - kCapacitySmoothing) * *capacity_kbps_ + kCapacitySmoothing * sample;
  }
  const double error = *capacity_kbps_ - sample;
  capacity_var_ =
      std::clamp((1 - kCapacitySmoothing) * capacity_var_ +
                     kCapacitySmoothing * error * error / std::max(*capacity_kbps_, 1.0),
                 0.4, 2.5);
}

double AimdRateControl::update(BandwidthUsage usage,
                               std::optional<double> acknowledged,
                               std::optional<double> sent,
                               nanoseconds rtt,
                               SteadyTime now) {
  double next = rate_;
  switch (usage) {
    case BandwidthUsage::Overusing: {
      // Cut at most once per round trip: the cut needs that long to show at the receiver.
      const auto spacing = std::clamp<nanoseconds>(rtt, std::chrono::milliseconds(10),
                                                   std::chrono::milliseconds(200));
      if (last_decrease_ && now - *last_decrease_ < spacing)
        return rate_;
      if (acknowledged) {
        const double target = kBeta * *acknowledged;
        if (target < rate_)
          next = target;
        on_capacity_sample(*acknowledged);
      } else {
        next = kBeta * rate_;
      }
      last_decrease_ = now;
      last_change_ = now;
      state_ = State::Hold;
      break;
    }
    case BandwidthUsage::Underusing:
      // Queues are draining: wait until they are empty before probing again.
      state_ = State::Hold;
      last_change_ = now;
      break;
    case BandwidthUsage::Normal:
      if (state_ != State::Increase) {
        state_ = State::Increase;
        last_change_ = now;
        break;
      }
      if (capacity_kbps_ && acknowledged) {
        const double upper = *capacity_kbps_ + 3 * std::sqrt(capacity_var_ * *capacity_kbps_);
        if (*acknowledged / 1000 > upper)
          capacity_kbps_.reset();  // the link got faster: probe multiplicatively again
      }
      next = rate_ + (capacity_kbps_ ? additive_increase(now, rtt) : multiplicative_increase(now));
      last_change_ = now;
      break;
  }
  // Never more than half again what the receiver acknowledges: an estimate far above what gets
  // through is not a measurement. Near the link's known capacity, never more than what gets
  // through: the trend filter cannot see a queue that grows by a few per cent of the rate until
  // it has grown for seconds, so the additive probe stops at the acknowledged rate (which carries
  // the packets' headers and resends on top of the media, and so still rises while the link has
  // room). Unless the sender is what holds the rate back: it sends clearly less than the
  // estimate (an encoder on a busy machine drops pictures) and all of that gets through. Then
  // the acknowledged rate is the encoder's, not the link's, and holding the estimate to it would
  // keep it from ever climbing back once a bottleneck is gone.
  if (acknowledged && next > rate_) {
    const bool sender_limited = sent && *sent < kSenderLimitedShare * rate_ &&
                                *acknowledged >= kSenderLimitedShare * *sent;
    const double cap = capacity_kbps_ && !sender_limited ? *acknowledged
                                                         : 1.5 * *acknowledged + 10'000;
    if (next > cap)
      next = std::max(rate_, cap);
  }
  rate_ = std::clamp(next, settings_.min_bitrate, settings_.max_bitrate);
  return rate_;
}

LossBasedControl::LossBasedControl(const GccSettings& settings)
    : settings_(settings), rate_(settings.start_bitrate) {}

double LossBasedControl::update(size_t received,
                                size_t lost,
                                double current,
                                nanoseconds rtt,
                                SteadyTime now) {
  if (!window_start_)
    window_start_ = now;
  received_ += received;
  lost_ += lost;
  const size_t total = received_ + lost_;
  if (now - *window_start_ < kLossWindow || total < kLossWindowPackets)
    return rate_;
  const double loss = static_cast<double>(lost_) / static_cast<double>(total);
  last_loss_ = loss;
  if (loss < kLowLoss) {
    // Up from the combined estimate, so this side never runs ahead of the delay-based one.
    rate_ = kLossIncrease * std::min(rate_, current);
  } else if (loss > kHighLoss) {
    if (!last_decrease_ || now - *last_decrease_ >= kLossDecreaseSpacing + rtt) {
      rate_ = std::min(rate_, current) * (1 - 0.5 * loss);
      last_decrease_ = now;
    }
  }
  rate_ = std::clamp(rate_, settings_.min_bitrate, settings_.max_bitrate);
  received_ = 0;
  lost_ = 0;
  window_start_ = now;
  return rate_;
}

void AcknowledgedBitrate::add(int64_t arrival_us, size_t size) {
  if (!window_.empty() && arrival_us < window_.front().first)
    return;  // earlier than the window: a reordered report
  window_.emplace_back(arrival_us, size);
  bytes_ += size;
  const int64_t newest = std::max(arrival_us, window_.back().first);
  while (!window_.empty() && window_.front().first <= newest - kAckWindowUs) {
    bytes_ -= window_.front().second;
    window_.pop_front();
  }
}

std::optional<double> AcknowledgedBitrate::rate() const {
  if (window_.size() < 2)
    return std::nullopt;
  // The bytes after the first packet arrived in the time since it: counting the first too
  // would overstate a saturated link by one packet per window.
  const int64_t span = window_.back().first - window_.front().first;
  if (span < kAckMinSpanUs)
    return std::nullopt;
  return static_cast<double>(bytes_ - window_.front().second) * 8 * 1e6 / static_cast<double>(span);
}

GccEstimator::GccEstimator(GccSettings settings)
    : settings_(settings), aimd_(settings), loss_(settings), estimate_(settings.start_bitrate) {
  estimate_ = std::clamp(estimate_, settings_.min_bitrate, settings_.max_bitrate);
}

void GccEstimator::on_feedback(const std::vector<PacketFeedback>& packets, SteadyTime now) {
  size_t received = 0, lost = 0;
  for (const auto& p : packets) {
    sent_.add(std::chrono::duration_cast<std::chrono::microseconds>(p.sent.time_since_epoch())
                  .count(),
              p.size);
    if (!p.arrival_us) {
      ++lost;
      continue;
    }
    ++received;
    acked_.add(*p.arrival_us, p.size);
    inter_arrival_.add(p.sent, *p.arrival_us, detector_);
  }
  if (received + lost == 0)
    return;
  aimd_.update(detector_.state(), acked_.rate(), sent_.rate(), rtt_, now);
  loss_.update(received, lost, estimate_, rtt_, now);
  estimate_ = std::clamp(std::min(aimd_.rate(), loss_.rate()), settings_.min_bitrate,
                         settings_.max_bitrate);
}

}  // namespace kestrovan::webrtc
