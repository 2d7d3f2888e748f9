#include "webrtc/interceptor/transport_cc.h"

#include <algorithm>

#include "base/check.h"

namespace kestrovan::webrtc {
namespace {

// A number that arrives this far behind the last one reported is a stray, not a late packet.
constexpr int64_t kMaxLateGap = 1000;

}  // namespace

std::optional<uint16_t> read_transport_sequence(const rtc::RtpPacket& packet, uint8_t id) {
  const auto* ext = packet.extension(id);
  if (!ext || ext->data.size() != 2)
    return std::nullopt;
  return static_cast<uint16_t>((static_cast<uint16_t>(ext->data[0]) << 8) |
                               static_cast<uint16_t>(ext->data[1]));
}

void note_transport_cc_id(std::map<uint32_t, uint8_t>& ids, const StreamInfo& info) {
  if (auto id = info.extension_id(rtc::kTransportCcExtensionUri))
    ids[info.ssrc] = *id;
  else
    ids.erase(info.ssrc);
}

void TransportCcSender::handle_write(ChainMessage message) {
  if (message.is_rtp()) {
    auto it = ids_.find(message.rtp().header.ssrc);
    if (it != ids_.end()) {
      const std::byte value[2] = {std::byte(next_ >> 8), std::byte(next_ & 0xFF)};
      message.rtp().set_extension(it->second, value);
      ++next_;
    }
  }
  queue_write(std::move(message));
}

void TransportCcSender::bind_local_stream(const StreamInfo& info) {
  note_transport_cc_id(ids_, info);
}

void TransportCcSender::unbind_local_stream(uint32_t ssrc) {
  ids_.erase(ssrc);
}

TransportCcReceiver::TransportCcReceiver(TransportCcReceiverSettings settings)
    : settings_(settings), sender_(settings.sender_ssrc) {
  CHECK(settings_.interval > std::chrono::nanoseconds::zero());
}

void TransportCcReceiver::handle_read(ChainMessage message) {
  if (message.is_rtp()) {
    const auto& packet = message.rtp();
    auto it = ids_.find(packet.header.ssrc);
    if (it != ids_.end()) {
      if (auto seq = read_transport_sequence(packet, it->second)) {
        const int64_t n = unwrapper_.unwrap(*seq);
        if (!next_base_ || n >= *next_base_) {
          arrivals_.try_emplace(n, message.now);
          media_ssrc_ = packet.header.ssrc;
          if (!epoch_)
            epoch_ = message.now;
          if (!next_)
            next_ = message.now + settings_.interval;
        }
      }
    }
  }
  queue_read(std::move(message));
}

void TransportCcReceiver::handle_timeout(SteadyTime now) {
  if (!next_ || now < *next_)
    return;
  next_ = now + settings_.interval;
  if (!arrivals_.empty())
    send_feedback(now);
}

void TransportCcReceiver::send_feedback(SteadyTime now) {
  int64_t first = arrivals_.begin()->first;
  const int64_t last = arrivals_.rbegin()->first;
  // Numbers between the last feedback and the first arrival did not arrive: say so, unless the
  // gap is too wide to be anything but a restart of the numbering.
  if (next_base_ && first > *next_base_ && first - *next_base_ <= kMaxLateGap)
    first = *next_base_;
  rtc::RtcpBatch out;
  int64_t begin = first;
  while (begin <= last) {
    int64_t end = std::min(last + 1, begin + kMaxPacketsPerFeedback);
    std::vector<std::optional<int64_t>> micros;
    micros.reserve(static_cast<size_t>(end - begin));
    for (int64_t n = begin; n < end; ++n) {
      auto a = arrivals_.find(n);
      if (a == arrivals_.end())
        micros.push_back(std::nullopt);
      else
        micros.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(a->second - *epoch_).count());
    }
    auto fb = rtc::TransportFeedback::from_arrivals(
        sender_.ssrc(), media_ssrc_, static_cast<uint16_t>(begin), feedback_count_, micros);
    // A receive delta beyond 16 bits (a pause of more than 8 s between two arrivals) cannot be
    // written: end this packet before the packet that needs it and start the next one there.
    while (!fb && end - begin > 1) {
      end = begin + (end - begin) / 2;
      micros.resize(static_cast<size_t>(end - begin));
      fb = rtc::TransportFeedback::from_arrivals(
          sender_.ssrc(), media_ssrc_, static_cast<uint16_t>(begin), feedback_count_, micros);
    }
    if (fb) {
      out.push_back(std::move(*fb));
      ++feedback_count_;
    }
    begin = end;
  }
  arrivals_.clear();
  next_base_ = last + 1;
  if (!out.empty())
    queue_write(ChainMessage::of_rtcp(now, std::move(out)));
}

void TransportCcReceiver::bind_local_stream(const StreamInfo& info) {
  sender_.bind(info.ssrc);
}

void TransportCcReceiver::unbind_local_stream(uint32_t ssrc) {
  sender_.unbind(ssrc);
}

void TransportCcReceiver::bind_remote_stream(const StreamInfo& info) {
  note_transport_cc_id(ids_, info);
}

void TransportCcReceiver::unbind_remote_stream(uint32_t ssrc) {
  ids_.erase(ssrc);
}

void TransportCcReceiver::close() {
  QueueingInterceptor::close();
  arrivals_.clear();
  next_.reset();
}

}  // namespace kestrovan::webrtc
