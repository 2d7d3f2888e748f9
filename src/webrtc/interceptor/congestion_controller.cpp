#include "webrtc/interceptor/congestion_controller.h"

#include "base/log.h"
#include "webrtc/interceptor/interceptor_log.h"
#include "webrtc/interceptor/transport_cc.h"

namespace kestrovan::webrtc {
namespace {

int64_t signed_24(int64_t v) {
  v &= 0xFFFFFF;
  return v >= 0x800000 ? v - 0x1000000 : v;
}

std::string_view usage_name(BandwidthUsage u) {
  switch (u) {
    case BandwidthUsage::Normal:
      return "normal";
    case BandwidthUsage::Underusing:
      return "underusing";
    case BandwidthUsage::Overusing:
      return "overusing";
  }
  return "normal";
}

}  // namespace

CongestionController::CongestionController(GccSettings settings) : estimator_(settings) {}

void CongestionController::handle_write(ChainMessage message) {
  if (message.is_rtp()) {
    const auto& packet = message.rtp();
    auto it = ids_.find(packet.header.ssrc);
    if (it != ids_.end()) {
      if (auto seq = read_transport_sequence(packet, it->second)) {
        history_[sent_numbers_.unwrap(*seq)] = Sent{message.now, packet.serialized_size()};
        while (history_.size() > kMaxHistory)
          history_.erase(history_.begin());
      }
    }
  } else {
    for (const auto& p : message.rtcp()) {
      if (const auto* sr = std::get_if<rtc::SenderReport>(&p))
        rtt_.on_sender_report_sent(sr->ntp_middle(), message.now);
    }
  }
  queue_write(std::move(message));
}

void CongestionController::handle_read(ChainMessage message) {
  if (message.is_rtcp()) {
    if (rtt_.on_reports_received(message.rtcp(), message.now))
      estimator_.set_rtt(*rtt_.rtt());
    for (const auto& p : message.rtcp()) {
      if (const auto* fb = std::get_if<rtc::TransportFeedback>(&p))
        on_feedback(*fb, message.now);
    }
    message.attributes.bitrate_estimate = estimator_.estimate();
  }
  queue_read(std::move(message));
}

void CongestionController::on_feedback(const rtc::TransportFeedback& feedback, SteadyTime now) {
  if (!sent_numbers_.started())
    return;
  if (last_reference_)
    reference_offset_ += signed_24(int64_t{feedback.reference_time} - *last_reference_) -
                         (int64_t{feedback.reference_time} - *last_reference_);
  last_reference_ = feedback.reference_time;
  const int64_t shift = reference_offset_ * rtc::TransportFeedback::kReferenceTimeMicros;

  const auto arrivals = feedback.arrival_micros();
  std::vector<PacketFeedback> packets;
  packets.reserve(arrivals.size());
  for (size_t i = 0; i < arrivals.size(); ++i) {
    const auto seq = static_cast<uint16_t>(feedback.base_sequence + i);
    auto it = history_.find(sent_numbers_.peek(seq));
    if (it == history_.end())
      continue;  // not ours, already reported, or forgotten
    PacketFeedback p{it->second.at, std::nullopt, it->second.size};
    if (arrivals[i])
      p.arrival_us = *arrivals[i] + shift;
    packets.push_back(p);
    history_.erase(it);
  }
  if (packets.empty())
    return;
  estimator_.on_feedback(packets, now);
  KLOG_TRACE(kInterceptorLogTarget, "bandwidth estimate", {"estimate", estimator_.estimate()},
             {"delay_based", estimator_.delay_based()}, {"loss_based", estimator_.loss_based()},
             {"usage", usage_name(estimator_.usage())});
}

void CongestionController::bind_local_stream(const StreamInfo& info) {
  note_transport_cc_id(ids_, info);
}

void CongestionController::unbind_local_stream(uint32_t ssrc) {
  ids_.erase(ssrc);
}

void CongestionController::close() {
  QueueingInterceptor::close();
  history_.clear();
}

}  // namespace kestrovan::webrtc
