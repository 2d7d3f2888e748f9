// Helpers for the interceptor tests: streams as negotiation describes them, RTP packets, and
// draining what an interceptor gives out.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "webrtc/interceptor/interceptor.h"

namespace kestrovan::webrtc::testing {

using namespace std::chrono_literals;

inline const SteadyTime kT0{std::chrono::seconds(1000)};
inline constexpr uint8_t kTwccId = 5;

// A video stream with VP9 (PT 98, 90 kHz), the feedback given and the transport-wide extension.
inline StreamInfo video_stream(uint32_t ssrc,
                               std::vector<rtc::RtcpFeedback> feedback = {{"nack", ""},
                                                                          {"transport-cc", ""}},
                               bool transport_cc = true) {
  StreamInfo info;
  info.ssrc = ssrc;
  info.kind = rtc::MediaKind::Video;
  info.mid = "0";
  rtc::RtpCodecParameters vp9;
  vp9.mime_type = "video/VP9";
  vp9.clock_rate = 90000;
  vp9.payload_type = 98;
  vp9.rtcp_feedback = std::move(feedback);
  info.codecs = {vp9};
  if (transport_cc)
    info.header_extensions = {{std::string(rtc::kTransportCcExtensionUri), kTwccId, {}}};
  return info;
}

inline rtc::RtpPacket rtp_packet(uint32_t ssrc,
                                 uint16_t seq,
                                 uint32_t timestamp = 0,
                                 size_t payload = 100) {
  rtc::RtpPacket p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.timestamp = timestamp;
  p.header.payload_type = 98;
  p.payload = Bytes(payload, std::byte{0x42});
  return p;
}

inline std::vector<ChainMessage> drain_reads(Interceptor& i) {
  std::vector<ChainMessage> out;
  while (auto m = i.poll_read())
    out.push_back(std::move(*m));
  return out;
}

inline std::vector<ChainMessage> drain_writes(Interceptor& i) {
  std::vector<ChainMessage> out;
  while (auto m = i.poll_write())
    out.push_back(std::move(*m));
  return out;
}

// The RTCP packets of one kind in the messages, in order.
template <class T>
std::vector<T> rtcp_of(const std::vector<ChainMessage>& messages) {
  std::vector<T> out;
  for (const auto& m : messages) {
    if (!m.is_rtcp())
      continue;
    for (const auto& p : m.rtcp()) {
      if (const auto* t = std::get_if<T>(&p))
        out.push_back(*t);
    }
  }
  return out;
}

}  // namespace kestrovan::webrtc::testing
