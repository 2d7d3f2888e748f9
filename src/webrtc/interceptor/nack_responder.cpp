#include "webrtc/interceptor/nack_responder.h"

#include <algorithm>

namespace kestrovan::webrtc {

NackResponder::NackResponder(NackResponderSettings settings) : settings_(settings) {
  settings_.history = std::max<uint16_t>(settings_.history, 1);
}

void NackResponder::handle_write(ChainMessage message) {
  if (message.is_rtp()) {
    const auto& header = message.rtp().header;
    auto it = histories_.find(header.ssrc);
    if (it != histories_.end())
      it->second[header.sequence_number % it->second.size()] = message.rtp();
  }
  queue_write(std::move(message));
}

void NackResponder::handle_read(ChainMessage message) {
  if (message.is_rtcp()) {
    for (const auto& packet : message.rtcp()) {
      const auto* nack = std::get_if<rtc::GenericNack>(&packet);
      if (!nack)
        continue;
      auto it = histories_.find(nack->media_ssrc);
      if (it == histories_.end())
        continue;
      for (uint16_t seq : nack->sequence_numbers()) {
        const auto& slot = it->second[seq % it->second.size()];
        if (slot && slot->header.sequence_number == seq) {
          ++resent_;
          auto resend = ChainMessage::of_rtp(message.now, *slot);
          resend.attributes.retransmission = true;
          queue_write(std::move(resend));
        }
      }
    }
  }
  queue_read(std::move(message));
}

void NackResponder::bind_local_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack")) {
    histories_.erase(info.ssrc);
    return;
  }
  histories_.try_emplace(info.ssrc, History(settings_.history));
}

void NackResponder::unbind_local_stream(uint32_t ssrc) {
  histories_.erase(ssrc);
}

void NackResponder::close() {
  QueueingInterceptor::close();
  histories_.clear();
}

}  // namespace kestrovan::webrtc
