#include "webrtc/interceptor/pacer.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "base/log.h"
#include "webrtc/interceptor/interceptor_log.h"

namespace kestrovan::webrtc {
namespace {

constexpr auto kDropLogPeriod = std::chrono::seconds(5);

}  // namespace

Pacer::Pacer(PacerSettings settings) : settings_(settings), rate_(settings.initial_rate) {
  CHECK(settings_.initial_rate > 0);
  CHECK(settings_.pacing_factor > 0);
  CHECK(settings_.tick > std::chrono::nanoseconds::zero());
}

void Pacer::handle_read(ChainMessage message) {
  if (auto estimate = message.attributes.bitrate_estimate;
      estimate && std::isfinite(*estimate) && *estimate > 0)
    rate_ = *estimate * settings_.pacing_factor;
  reads_.push_back(std::move(message));
}

std::optional<ChainMessage> Pacer::poll_read() {
  return pop_message(reads_);
}

void Pacer::handle_write(ChainMessage message) {
  if (!message.is_rtp()) {
    writes_.push_back(std::move(message));
    return;
  }
  const SteadyTime now = message.now;
  if (queue_.size() >= settings_.queue_limit) {
    ++dropped_;
    if (!last_drop_log_ || now - *last_drop_log_ >= kDropLogPeriod) {
      KLOG_WARN(kInterceptorLogTarget, "pacer queue full: RTP packets dropped",
                {"dropped", dropped_}, {"queue_limit", settings_.queue_limit});
      last_drop_log_ = now;
    }
    return;
  }
  queue_.push_back(std::move(message));
  release_due(now);
}

std::optional<ChainMessage> Pacer::poll_write() {
  return pop_message(writes_);
}

std::optional<SteadyTime> Pacer::poll_timeout() const {
  if (queue_.empty())
    return std::nullopt;
  SteadyTime at = budget_.value_or(SteadyTime{});
  if (last_release_)
    at = std::max(at, *last_release_ + settings_.tick);
  return at;
}

void Pacer::handle_timeout(SteadyTime now) {
  release_due(now);
}

void Pacer::release_due(SteadyTime now) {
  // An idle pacer keeps no more credit than one tick's worth, so a picture after a pause does
  // not leave as one burst.
  if (!budget_ || *budget_ < now - settings_.tick)
    budget_ = now - settings_.tick;
  while (!queue_.empty() && *budget_ <= now) {
    ChainMessage m = std::move(queue_.front());
    queue_.pop_front();
    const double bits = 8.0 * static_cast<double>(m.rtp().serialized_size());
    *budget_ += std::chrono::nanoseconds(static_cast<int64_t>(bits / rate_ * 1e9));
    m.now = now;
    writes_.push_back(std::move(m));
  }
  last_release_ = now;
}

void Pacer::close() {
  queue_.clear();
  reads_.clear();
  writes_.clear();
}

}  // namespace kestrovan::webrtc
