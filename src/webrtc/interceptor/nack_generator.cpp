#include "webrtc/interceptor/nack_generator.h"

#include <algorithm>

#include "base/check.h"

namespace kestrovan::webrtc {

ReceiveLog::ReceiveLog(uint16_t window) : marks_(std::max<uint16_t>(window, 1), false) {}

void ReceiveLog::add(uint16_t seq) {
  const int64_t n = unwrapper_.unwrap(seq);
  if (end_ == begin_) {  // the first packet
    begin_ = n;
    end_ = n + 1;
    mark(n, true);
    return;
  }
  if (n >= end_) {
    if (n - end_ >= size()) {
      // A jump past the whole window: what lay between is not worth asking for.
      std::fill(marks_.begin(), marks_.end(), false);
      begin_ = n;
    } else {
      for (int64_t k = end_; k < n; ++k)
        mark(k, false);
    }
    end_ = n + 1;
    mark(n, true);
    return;
  }
  if (n >= std::max(begin_, end_ - size()))
    mark(n, true);  // late, or a resend
}

std::vector<uint16_t> ReceiveLog::missing() const {
  std::vector<uint16_t> out;
  for (int64_t k = std::max(begin_, end_ - size()); k < end_ - 1; ++k) {
    if (!received(k))
      out.push_back(static_cast<uint16_t>(k));
  }
  return out;
}

NackGenerator::NackGenerator(NackGeneratorSettings settings)
    : settings_(settings), sender_(settings.sender_ssrc) {
  CHECK(settings_.interval > std::chrono::nanoseconds::zero());
}

void NackGenerator::handle_read(ChainMessage message) {
  if (message.is_rtp()) {
    auto it = logs_.find(message.rtp().header.ssrc);
    if (it != logs_.end()) {
      it->second.add(message.rtp().header.sequence_number);
      if (!next_)
        next_ = message.now + settings_.interval;
    }
  }
  queue_read(std::move(message));
}

std::optional<SteadyTime> NackGenerator::poll_timeout() const {
  return next_;
}

void NackGenerator::handle_timeout(SteadyTime now) {
  if (!next_ || now < *next_)
    return;
  next_ = now + settings_.interval;
  rtc::RtcpBatch nacks;
  for (const auto& [ssrc, log] : logs_) {
    const auto missing = log.missing();
    if (!missing.empty())
      nacks.push_back(rtc::GenericNack::from_sequence_numbers(sender_.ssrc(), ssrc, missing));
  }
  if (!nacks.empty())
    queue_write(ChainMessage::of_rtcp(now, std::move(nacks)));
}

void NackGenerator::bind_local_stream(const StreamInfo& info) {
  sender_.bind(info.ssrc);
}

void NackGenerator::unbind_local_stream(uint32_t ssrc) {
  sender_.unbind(ssrc);
}

void NackGenerator::bind_remote_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack")) {
    logs_.erase(info.ssrc);
    return;
  }
  logs_.try_emplace(info.ssrc, settings_.window);
}

void NackGenerator::unbind_remote_stream(uint32_t ssrc) {
  logs_.erase(ssrc);
}

void NackGenerator::close() {
  QueueingInterceptor::close();
  logs_.clear();
  next_.reset();
}

}  // namespace kestrovan::webrtc
