// The control half of the core has no DTLS or SCTP transport yet: these answers are what a
// connection that never got past ICE shows.
#include "webrtc/media/core_calls.h"

namespace kestrovan::webrtc {

namespace {

const DataChannelRecord* record_of(const PeerConnectionCore& core, uint64_t id) {
  for (const auto& r : core.data_channels())
    if (r.id == id)
      return &r;
  return nullptr;
}

}  // namespace

std::string_view data_channel_state_text(RTCDataChannelState state) {
  switch (state) {
    case RTCDataChannelState::Connecting:
      return "connecting";
    case RTCDataChannelState::Open:
      return "open";
    case RTCDataChannelState::Closing:
      return "closing";
    case RTCDataChannelState::Closed:
      return "closed";
    case RTCDataChannelState::Unspecified:
      break;
  }
  return "Unspecified";
}

bool core_has_sctp_transport(const PeerConnectionCore&) {
  return false;
}

RTCSctpTransportState core_sctp_state(const PeerConnectionCore&) {
  return RTCSctpTransportState::Connecting;
}

std::optional<uint32_t> core_sctp_max_message_size(const PeerConnectionCore&) {
  return std::nullopt;
}

std::optional<uint16_t> core_sctp_max_channels(const PeerConnectionCore&) {
  return std::nullopt;
}

RTCDtlsTransportState core_dtls_state(const PeerConnectionCore&) {
  return RTCDtlsTransportState::New;
}

std::vector<Bytes> core_dtls_remote_certificates(const PeerConnectionCore&) {
  return {};
}

std::optional<CoreDataChannel> core_data_channel(const PeerConnectionCore& core, uint64_t id) {
  const auto* r = record_of(core, id);
  if (!r)
    return std::nullopt;
  CoreDataChannel c;
  c.label = r->label;
  c.protocol = r->init.protocol;
  c.ordered = r->init.ordered;
  c.negotiated = r->init.negotiated;
  c.max_packet_life_time = r->init.max_packet_life_time;
  c.max_retransmits = r->init.max_retransmits;
  return c;
}

bool core_set_buffered_amount_low_threshold(PeerConnectionCore& core, uint64_t id, uint32_t) {
  return record_of(core, id) != nullptr;
}

bool core_set_buffered_amount_high_threshold(PeerConnectionCore& core, uint64_t id, uint32_t) {
  return record_of(core, id) != nullptr;
}

Result<void, WebrtcError> core_data_channel_send(PeerConnectionCore&,
                                                 uint64_t,
                                                 RTCDataChannelMessage,
                                                 SteadyTime) {
  return Err{core_error("data channel is not open yet")};
}

Result<void, WebrtcError> core_data_channel_close(PeerConnectionCore& core,
                                                  uint64_t id,
                                                  SteadyTime) {
  if (!record_of(core, id))
    return Err{core_error("data channel closed")};
  return Ok{};
}

RTCStatsReport core_get_stats(PeerConnectionCore&, SteadyTime, const RTCStatsSelector&) {
  return {};
}

}  // namespace kestrovan::webrtc
