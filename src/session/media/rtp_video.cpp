#include "session/media/rtp_video.h"

#include <chrono>
#include <limits>
#include <random>

#include "base/check.h"
#include "platform/services.h"

namespace kestrovan::session {

VideoRtpPacketizer::VideoRtpPacketizer(SteadyTime reference,
                                       std::unique_ptr<Payloader> payloader,
                                       uint32_t ssrc,
                                       uint32_t timestamp_offset,
                                       uint16_t next_sequence,
                                       uint8_t payload_type)
    : reference_(reference),
      payloader_(std::move(payloader)),
      ssrc_(ssrc),
      timestamp_offset_(timestamp_offset),
      next_sequence_(next_sequence),
      payload_type_(payload_type) {
  CHECK(payloader_ != nullptr);
}

VideoRtpPacketizer::VideoRtpPacketizer(const VideoRtpPacketizer& other)
    : reference_(other.reference_),
      payloader_(other.payloader_->copy()),
      ssrc_(other.ssrc_),
      timestamp_offset_(other.timestamp_offset_),
      next_sequence_(other.next_sequence_),
      payload_type_(other.payload_type_) {}

VideoRtpPacketizer& VideoRtpPacketizer::operator=(const VideoRtpPacketizer& other) {
  if (this != &other)
    *this = VideoRtpPacketizer(other);
  return *this;
}

uint32_t VideoRtpPacketizer::timestamp_of(SteadyTime capture) const {
  const auto elapsed = capture > reference_ ? capture - reference_ : SteadyTime::duration::zero();
  const double ticks = std::chrono::duration<double>(elapsed).count() * kVideoClockRate;
  // Cut to a whole number and saturated to 64 bits, then taken modulo 2^32.
  constexpr double kMax = static_cast<double>(std::numeric_limits<uint64_t>::max());
  const uint64_t whole =
      ticks >= kMax ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ticks);
  return static_cast<uint32_t>(whole) + timestamp_offset_;
}

VideoRtpPacketizer video_rtp_packetizer_new(bool is_av1, uint32_t ssrc, uint8_t payload_type) {
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto offset = std::uniform_int_distribution<uint32_t>()(rng);
  const auto sequence =
      static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 0xFFFF)(rng));
  std::unique_ptr<Payloader> payloader;
  if (is_av1)
    payloader = std::make_unique<Av1Payloader>();
  else
    payloader = std::make_unique<Vp9Payloader>(
        static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 0x7FFF)(rng)));
  return VideoRtpPacketizer(platform::clock().steady_now(), std::move(payloader), ssrc, offset,
                            sequence, payload_type);
}

webrtc::PayloaderRegistry session_payloaders() {
  webrtc::PayloaderRegistry registry;
  registry.add("video/VP9", [] {
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::make_unique<Vp9Payloader>(
        static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 0x7FFF)(rng)));
  });
  registry.add("video/AV1", [] { return std::make_unique<Av1Payloader>(); });
  return registry;
}

Result<std::vector<rtc::RtpPacket>, std::string> video_rtp_packetize(
    VideoRtpPacketizer& packetizer,
    std::span<const uint8_t> picture,
    SteadyTime capture) {
  const uint32_t timestamp = packetizer.timestamp_of(capture);
  auto payloads = packetizer.payloader_->payload(kMaxVideoPayload, picture);
  if (!payloads.ok())
    return Err{payloads.error()};
  std::vector<rtc::RtpPacket> packets;
  packets.reserve(payloads->size());
  for (size_t k = 0; k < payloads->size(); ++k) {
    rtc::RtpPacket p;
    p.header.marker = k + 1 == payloads->size();
    p.header.payload_type = packetizer.payload_type_;
    p.header.sequence_number = packetizer.next_sequence_++;
    p.header.timestamp = timestamp;
    p.header.ssrc = packetizer.ssrc_;
    p.payload = std::move((*payloads)[k]);
    packets.push_back(std::move(p));
  }
  return packets;
}

}  // namespace kestrovan::session
