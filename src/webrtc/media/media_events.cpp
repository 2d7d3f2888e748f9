#include "webrtc/media/media_events.h"

#include <fmt/format.h>

#include "base/check.h"
#include "webrtc/media/driver_command.h"

namespace kestrovan::webrtc {

namespace {

constexpr std::string_view kTrackEventNames[] = {
    "OnOpen", "OnError", "OnEnding", "OnEnded", "OnMute", "OnUnmute", "OnRtpPacket", "OnRtcpPacket",
};
static_assert(std::size(kTrackEventNames) == std::variant_size_v<RTCTrackEvent>);

}  // namespace

std::string_view track_event_name(const RTCTrackEvent& event) {
  return kTrackEventNames[event.index()];
}

std::string track_event_text(const RTCTrackEvent& event) {
  if (const auto* e = std::get_if<track_event::OnOpen>(&event)) {
    const auto& i = e->init;
    return fmt::format(
        "OnOpen(RTCTrackEventInit {{ receiver_id: {}, track_id: \"{}\", stream_ids: {}, ssrc: {}, "
        "rid: {} }})",
        i.receiver_id.debug_text(), i.track_id, quoted_list_text(i.stream_ids), i.ssrc,
        i.rid ? fmt::format("Some(\"{}\")", *i.rid) : std::string("None"));
  }
  if (const auto* e = std::get_if<track_event::OnRtpPacket>(&event))
    return fmt::format("OnRtpPacket({})", e->packet.to_string());
  if (const auto* e = std::get_if<track_event::OnRtcpPacket>(&event))
    return fmt::format("OnRtcpPacket({})", rtcp_batch_text(e->packets));
  return std::string(track_event_name(event));
}

DataChannelEvent DataChannelEvent::of_message(RTCDataChannelMessage message) {
  const auto code =
      message.is_string ? DataChannelEventCode::TextMessage : DataChannelEventCode::BinaryMessage;
  return {code, std::move(message)};
}

DataChannelEvent DataChannelEvent::of_core_event(uint64_t kind) {
  CHECK(kind <= 5);
  return {static_cast<DataChannelEventCode>(kind + 2), std::nullopt};
}

}  // namespace kestrovan::webrtc
