#include "webrtc/media/core_calls.h"

namespace kestrovan::webrtc {

bool core_has_sctp_transport(const PeerConnectionCore& core) {
  return core.has_sctp_transport();
}

RTCSctpTransportState core_sctp_state(const PeerConnectionCore& core) {
  return core.sctp_transport_state().value_or(RTCSctpTransportState::Connecting);
}

std::optional<uint32_t> core_sctp_max_message_size(const PeerConnectionCore& core) {
  auto max = core.sctp_max_message_size();
  if (!max)
    return std::nullopt;
  return static_cast<uint32_t>(std::min<uint64_t>(*max, UINT32_MAX));
}

std::optional<uint16_t> core_sctp_max_channels(const PeerConnectionCore& core) {
  return core.sctp_max_channels();
}

RTCDtlsTransportState core_dtls_state(const PeerConnectionCore& core) {
  return core.dtls_transport_state();
}

std::vector<Bytes> core_dtls_remote_certificates(const PeerConnectionCore& core) {
  return core.dtls_remote_certificates();
}

std::optional<CoreDataChannel> core_data_channel(const PeerConnectionCore& core, uint64_t id) {
  const auto* r = core.data_channel(id);
  if (!r)
    return std::nullopt;
  CoreDataChannel c;
  c.label = r->label;
  c.protocol = r->init.protocol;
  c.ordered = r->init.ordered;
  c.negotiated = r->init.negotiated;
  c.max_packet_life_time = r->init.max_packet_life_time;
  c.max_retransmits = r->init.max_retransmits;
  c.ready_state = r->state;
  c.buffered_amount = core.data_channel_buffered_amount(id).value_or(0);
  c.buffered_amount_low_threshold = r->buffered_amount_low_threshold;
  c.buffered_amount_high_threshold = r->buffered_amount_high_threshold;
  c.stream_exists = r->has_stream();
  return c;
}

bool core_set_buffered_amount_low_threshold(PeerConnectionCore& core, uint64_t id, uint32_t v) {
  if (!core.data_channel(id))
    return false;
  (void)core.data_channel_set_buffered_amount_low_threshold(id, v);
  return true;
}

bool core_set_buffered_amount_high_threshold(PeerConnectionCore& core, uint64_t id, uint32_t v) {
  if (!core.data_channel(id))
    return false;
  (void)core.data_channel_set_buffered_amount_high_threshold(id, v);
  return true;
}

Result<void, WebrtcError> core_data_channel_send(PeerConnectionCore& core,
                                                 uint64_t id,
                                                 RTCDataChannelMessage message,
                                                 SteadyTime now) {
  return core.data_channel_send(id, std::move(message), now);
}

Result<void, WebrtcError> core_data_channel_close(PeerConnectionCore& core,
                                                  uint64_t id,
                                                  SteadyTime now) {
  return core.data_channel_close(id, now);
}

RTCStatsReport core_get_stats(PeerConnectionCore& core,
                              SteadyTime now,
                              const RTCStatsSelector& selector) {
  return core.get_stats(now, selector);
}

}  // namespace kestrovan::webrtc
