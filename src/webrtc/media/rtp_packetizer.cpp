#include "webrtc/media/rtp_packetizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "base/check.h"

namespace kestrovan::webrtc {

namespace {

bool same_mime_type(std::string_view a, std::string_view b) {
  return ascii_iequal(a, b);
}

}  // namespace

void PayloaderRegistry::add(std::string mime_type, Factory factory) {
  for (auto& [mime, f] : factories_) {
    if (same_mime_type(mime, mime_type)) {
      f = std::move(factory);
      return;
    }
  }
  factories_.emplace_back(std::move(mime_type), std::move(factory));
}

Result<std::unique_ptr<rtc::Payloader>, WebrtcError> PayloaderRegistry::make(
    std::string_view mime_type) const {
  for (const auto& [mime, f] : factories_)
    if (same_mime_type(mime, mime_type))
      return f();
  return Err{WebrtcError::general(fmt::format("no RTP payloader for codec {}", mime_type))};
}

RtpPacketizer::RtpPacketizer(RtpPacketizerConfig config,
                             std::unique_ptr<rtc::Payloader> payloader,
                             RtpSequencer sequencer)
    : config_(config),
      payloader_(std::move(payloader)),
      sequencer_(std::move(sequencer)),
      timestamp_(config.initial_timestamp) {
  CHECK(payloader_);
  CHECK(config_.mtu > rtc::kRtpFixedHeaderSize);
}

Result<std::vector<rtc::RtpPacket>, std::string> RtpPacketizer::packetize(
    std::span<const uint8_t> sample,
    uint32_t duration) {
  auto payloads = payloader_->payload(config_.mtu - rtc::kRtpFixedHeaderSize, sample);
  if (!payloads.ok())
    return Err{payloads.error()};
  std::vector<rtc::RtpPacket> packets(payloads->size());
  for (size_t k = 0; k < packets.size(); ++k) {
    auto& h = packets[k].header;
    h.marker = k + 1 == packets.size();
    h.payload_type = config_.payload_type;
    h.sequence_number = sequencer_.next_sequence_number();
    h.timestamp = timestamp_;
    h.ssrc = config_.ssrc;
    packets[k].payload = std::move((*payloads)[k]);
  }
  timestamp_ += duration;
  return packets;
}

}  // namespace kestrovan::webrtc
