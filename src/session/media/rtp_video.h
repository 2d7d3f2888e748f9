// RTP packetizing of the session's encoded video: each encoded picture becomes a run of RTP
// packets of one SSRC with consecutive sequence numbers, one 90 kHz timestamp taken from the
// picture's capture instant, and the marker on the last packet. The payload format is AV1's (the
// AOMedia RTP payload format) or VP9's (RFC 9628, flexible mode), each behind a payloader with a
// maximum payload size of 1,200 bytes. Header extensions are the track's business, not added here.
//
// A packetizer belongs to the one task that sends the session's video; pictures go through it
// strictly in capture order. Payloaders are plain state, copied with copy().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "platform/clock.h"
#include "rtc/rtp_packet.h"
#include "rtc/rtp_payloader.h"
#include "webrtc/media/rtp_packetizer.h"

namespace kestrovan::session {

using platform::SteadyTime;

// The largest RTP payload the session sends: fits an IPv6 path with 1,280 bytes of MTU after the
// RTP header, its extensions, SRTP's tag and a TURN channel header.
inline constexpr size_t kMaxVideoPayload = 1200;
inline constexpr uint32_t kVideoClockRate = 90'000;

using rtc::Payloader;

// VP9 in flexible mode (RFC 9628 section 4.2): one spatial layer, a 15-bit picture id, and for an
// inter picture one reference, the picture before it.
class Vp9Payloader final : public Payloader {
 public:
  explicit Vp9Payloader(uint16_t picture_id) : picture_id_(picture_id & 0x7FFF) {}
  std::string debug_name() const override;
  Result<std::vector<Bytes>, std::string> payload(size_t max_size,
                                                  std::span<const uint8_t> picture) override;
  std::unique_ptr<Payloader> copy() const override { return std::make_unique<Vp9Payloader>(*this); }
  uint16_t picture_id() const { return picture_id_; }

 private:
  uint16_t picture_id_;
};

// Whether a VP9 frame is a key frame, from its uncompressed header's first byte.
bool vp9_is_key_frame(std::span<const uint8_t> picture);

// AV1 (the AOMedia "RTP Payload Format for AV1", section 4): OBU elements behind a one-byte
// aggregation header, temporal delimiters, tile lists and padding left out, size fields cleared.
class Av1Payloader final : public Payloader {
 public:
  std::string debug_name() const override { return "Av1Payloader"; }
  Result<std::vector<Bytes>, std::string> payload(size_t max_size,
                                                  std::span<const uint8_t> picture) override;
  std::unique_ptr<Payloader> copy() const override { return std::make_unique<Av1Payloader>(); }
};

class VideoRtpPacketizer {
 public:
  VideoRtpPacketizer(SteadyTime reference,
                     std::unique_ptr<Payloader> payloader,
                     uint32_t ssrc,
                     uint32_t timestamp_offset,
                     uint16_t next_sequence,
                     uint8_t payload_type);
  VideoRtpPacketizer(const VideoRtpPacketizer& other);
  VideoRtpPacketizer& operator=(const VideoRtpPacketizer& other);
  VideoRtpPacketizer(VideoRtpPacketizer&&) noexcept = default;
  VideoRtpPacketizer& operator=(VideoRtpPacketizer&&) noexcept = default;

  // The 90 kHz timestamp of a picture captured at `capture`.
  uint32_t timestamp_of(SteadyTime capture) const;

  SteadyTime reference() const { return reference_; }
  const Payloader& payloader() const { return *payloader_; }
  Payloader& payloader() { return *payloader_; }
  uint32_t ssrc() const { return ssrc_; }
  uint32_t timestamp_offset() const { return timestamp_offset_; }
  uint16_t next_sequence() const { return next_sequence_; }
  uint8_t payload_type() const { return payload_type_; }

 private:
  friend Result<std::vector<rtc::RtpPacket>, std::string>
  video_rtp_packetize(VideoRtpPacketizer&, std::span<const uint8_t>, SteadyTime);

  SteadyTime reference_;
  std::unique_ptr<Payloader> payloader_;
  uint32_t ssrc_;
  uint32_t timestamp_offset_;
  uint16_t next_sequence_;
  uint8_t payload_type_;
};

// A packetizer for the video sender: created now (the platform clock), with a random sequence
// number, timestamp offset and (VP9) picture id.
VideoRtpPacketizer video_rtp_packetizer_new(bool is_av1, uint32_t ssrc, uint8_t payload_type);

// The payload formats of the session's video by MIME type, for packetizers that look one up by
// codec: "video/VP9" (a random first picture id) and "video/AV1".
webrtc::PayloaderRegistry session_payloaders();

// The RTP packets of one encoded picture, in order, or the payloader's error (no sequence number
// is used up then).
Result<std::vector<rtc::RtpPacket>, std::string> video_rtp_packetize(
    VideoRtpPacketizer& packetizer,
    std::span<const uint8_t> picture,
    SteadyTime capture);

}  // namespace kestrovan::session
