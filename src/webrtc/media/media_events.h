// What the driver task pushes to the application's objects: the events of a remote track (its
// track events and its RTP and RTCP) and the items of a data channel's delivery queue (messages
// and channel events). Plain values, moved through channels, never copied on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"
#include "webrtc/core/core_types.h"

namespace kestrovan::webrtc {

namespace track_event {
struct OnOpen {
  RTCTrackEventInit init;
};
struct OnError {};
struct OnEnding {};
struct OnEnded {};
struct OnMute {};
struct OnUnmute {};
struct OnRtpPacket {
  rtc::RtpPacket packet;
};
struct OnRtcpPacket {
  rtc::RtcpBatch packets;
};
}  // namespace track_event

// The events of one remote track, in this order.
using RTCTrackEvent = std::variant<track_event::OnOpen,
                                   track_event::OnError,
                                   track_event::OnEnding,
                                   track_event::OnEnded,
                                   track_event::OnMute,
                                   track_event::OnUnmute,
                                   track_event::OnRtpPacket,
                                   track_event::OnRtcpPacket>;

// "OnOpen", "OnRtpPacket", ...
std::string_view track_event_name(const RTCTrackEvent& event);
// The debug form for logs: "OnRtpPacket(RtpPacket { ssrc: 1, seq: 2, ... })"; packets show their
// header fields and lengths, never payload bytes.
std::string track_event_text(const RTCTrackEvent& event);

// The items of a data channel's delivery queue, by code.
enum class DataChannelEventCode : uint8_t {
  BinaryMessage = 0,
  TextMessage = 1,
  Open = 2,                // the core's data-channel event 0
  Closing = 3,             // event 1: the peer began closing the channel
  Error = 4,               // event 2: the channel could not be set up
  Close = 5,               // event 3
  BufferedAmountLow = 6,   // event 4: fell to or below the low threshold
  BufferedAmountHigh = 7,  // event 5: crossed the high threshold
};

struct DataChannelEvent {
  DataChannelEventCode code = DataChannelEventCode::Open;
  // Present for codes 0 and 1.
  std::optional<RTCDataChannelMessage> message;

  // Code 1 when the message is text, else 0.
  static DataChannelEvent of_message(RTCDataChannelMessage message);
  // The core's data-channel event kind k (0 to 5) as code k + 2.
  static DataChannelEvent of_core_event(uint64_t kind);
  bool operator==(const DataChannelEvent&) const = default;
};

}  // namespace kestrovan::webrtc
