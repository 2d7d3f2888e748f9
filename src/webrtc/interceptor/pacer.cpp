#include "webrtc/interceptor/pacer.h"

#include <algorithm>
#include <cmath>

#include "base/check.h"
#include "base/log.h"
#include "webrtc/interceptor/interceptor_log.h"

namespace kestrovan::webrtc {
namespace {

constexpr auto kDropLogPeriod = std::chrono::seconds(5);
// However old the oldest packet, what is queued is given at least this long to drain.
constexpr auto kShortestDrain = std::chrono::milliseconds(10);

double bits_of(const ChainMessage& m) {
  return 8.0 * static_cast<double>(m.rtp().serialized_size());
}

}  // namespace

Pacer::Pacer(PacerSettings settings) : settings_(settings), rate_(settings.initial_rate) {
  CHECK(settings_.initial_rate > 0);
  CHECK(settings_.pacing_factor > 0);
  CHECK(settings_.tick > std::chrono::nanoseconds::zero());
  CHECK(settings_.queue_time_limit > std::chrono::nanoseconds::zero());
  CHECK(settings_.burst_interval >= std::chrono::nanoseconds::zero());
  CHECK(settings_.burst_bytes >= 0);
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

size_t Pacer::queued() const {
  size_t n = 0;
  for (const auto& q : queues_)
    n += q.size();
  return n;
}

void Pacer::handle_write(ChainMessage message) {
  if (!message.is_rtp()) {
    writes_.push_back(std::move(message));
    return;
  }
  const SteadyTime now = message.now;
  if (queued() >= settings_.queue_limit) {
    ++dropped_;
    if (!last_drop_log_ || now - *last_drop_log_ >= kDropLogPeriod) {
      KLOG_WARN(kInterceptorLogTarget, "pacer queue full: RTP packets dropped",
                {"dropped", dropped_}, {"queue_limit", settings_.queue_limit});
      last_drop_log_ = now;
    }
    return;
  }
  Class c = kMedia;
  if (audio_ssrcs_.contains(message.rtp().header.ssrc))
    c = kAudio;
  else if (message.attributes.retransmission)
    c = kRetransmission;
  queued_bits_ += bits_of(message);
  queues_[c].push_back(std::move(message));
  release_due(now);
}

std::optional<ChainMessage> Pacer::poll_write() {
  return pop_message(writes_);
}

std::optional<SteadyTime> Pacer::poll_timeout() const {
  if (queued() == 0)
    return std::nullopt;
  SteadyTime at = budget_.value_or(SteadyTime{});
  if (last_release_)
    at = std::max(at, *last_release_ + settings_.tick);
  return at;
}

void Pacer::handle_timeout(SteadyTime now) {
  release_due(now);
}

void Pacer::bind_local_stream(const StreamInfo& info) {
  if (info.kind == rtc::MediaKind::Audio)
    audio_ssrcs_.insert(info.ssrc);
  else
    audio_ssrcs_.erase(info.ssrc);
}

void Pacer::unbind_local_stream(uint32_t ssrc) {
  audio_ssrcs_.erase(ssrc);
}

std::deque<ChainMessage>* Pacer::next_queue() {
  for (auto& q : queues_)
    if (!q.empty())
      return &q;
  return nullptr;
}

double Pacer::sending_rate(SteadyTime now) const {
  std::optional<SteadyTime> oldest;
  for (const auto& q : queues_)
    if (!q.empty() && (!oldest || q.front().now < *oldest))
      oldest = q.front().now;
  if (!oldest)
    return rate_;
  const auto left =
      std::max<std::chrono::nanoseconds>(settings_.queue_time_limit - (now - *oldest), kShortestDrain);
  const double needed = queued_bits_ / std::chrono::duration<double>(left).count();
  return std::max(rate_, needed);
}

void Pacer::release_due(SteadyTime now) {
  // An idle pacer keeps no more than a burst's credit.
  const auto credit = std::min<std::chrono::nanoseconds>(
      settings_.burst_interval,
      std::chrono::nanoseconds(static_cast<int64_t>(settings_.burst_bytes * 8.0 / rate_ * 1e9)));
  if (!budget_ || *budget_ < now - credit)
    budget_ = now - credit;
  while (*budget_ <= now) {
    auto* queue = next_queue();
    if (!queue)
      break;
    const double rate = sending_rate(now);
    ChainMessage m = std::move(queue->front());
    queue->pop_front();
    const double bits = bits_of(m);
    queued_bits_ = std::max(0.0, queued_bits_ - bits);
    *budget_ += std::chrono::nanoseconds(static_cast<int64_t>(bits / rate * 1e9));
    m.now = now;
    writes_.push_back(std::move(m));
  }
  if (queued() == 0)
    queued_bits_ = 0;
  last_release_ = now;
}

void Pacer::close() {
  for (auto& q : queues_)
    q.clear();
  queued_bits_ = 0;
  reads_.clear();
  writes_.clear();
}

}  // namespace kestrovan::webrtc
