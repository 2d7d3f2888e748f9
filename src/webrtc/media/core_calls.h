// The calls the application's objects make on the core's secure-transport half: the SCTP and
// DTLS transports, data channels past their record (state, buffered amount, thresholds, sending,
// closing) and statistics. They all sit here, in one place, so that the objects do not depend on
// how that half is shaped.
//
// Until the core carries its DTLS and SCTP transports these answer from its control half alone:
// no SCTP transport, DTLS new, no remote certificates, every data channel connecting with nothing
// buffered and no stream (so a send is "data channel is not open yet"), thresholds not kept, and
// an empty statistics report.
//
// Every call is made with the core lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "rtc/dtls_transport.h"
#include "rtc/sctp_transport.h"
#include "webrtc/core/peer_connection_core.h"

namespace kestrovan::webrtc {

// The identifier of the core's one SCTP transport.
inline constexpr uint64_t kSctpTransportId = PeerConnectionCore::kSctpTransportId;

// ---- SCTP and DTLS transports ----
bool core_has_sctp_transport(const PeerConnectionCore& core);
RTCSctpTransportState core_sctp_state(const PeerConnectionCore& core);
// None until the association has settled the largest message.
std::optional<uint32_t> core_sctp_max_message_size(const PeerConnectionCore& core);
// None while the SCTP transport has no association.
std::optional<uint16_t> core_sctp_max_channels(const PeerConnectionCore& core);
RTCDtlsTransportState core_dtls_state(const PeerConnectionCore& core);
// The certificates the far side presented (DER), in the core's order.
std::vector<Bytes> core_dtls_remote_certificates(const PeerConnectionCore& core);

// ---- Data channels ----
// A copy of what the core keeps of one channel.
struct CoreDataChannel {
  std::string label;
  std::string protocol;
  bool ordered = true;
  bool negotiated = false;
  std::optional<uint16_t> max_packet_life_time;
  std::optional<uint16_t> max_retransmits;
  RTCDataChannelState ready_state = RTCDataChannelState::Connecting;
  uint64_t buffered_amount = 0;  // bytes accepted and not yet sent
  uint32_t buffered_amount_low_threshold = 0;
  uint32_t buffered_amount_high_threshold = 0;
  // The channel's SCTP stream is set up (sending is possible).
  bool stream_exists = false;
};
// None when the core has no channel with this identifier.
std::optional<CoreDataChannel> core_data_channel(const PeerConnectionCore& core, uint64_t id);
// Stores the threshold and hands it to the channel's stream when it exists (a failure there is
// ignored). False when there is no such channel.
bool core_set_buffered_amount_low_threshold(PeerConnectionCore& core, uint64_t id, uint32_t value);
bool core_set_buffered_amount_high_threshold(PeerConnectionCore& core, uint64_t id, uint32_t value);
// Hands one message to the channel's stream at `now` and counts its bytes as sent; the core's
// error as is. The caller has checked that the stream exists.
Result<void, WebrtcError> core_data_channel_send(PeerConnectionCore& core,
                                                 uint64_t id,
                                                 RTCDataChannelMessage message,
                                                 SteadyTime now);
// Closes the channel unless it is closed: closing, the stream reset when it exists (an error is
// returned as is and the channel stays closing), then the stream detached and the channel closed.
Result<void, WebrtcError> core_data_channel_close(PeerConnectionCore& core,
                                                  uint64_t id,
                                                  SteadyTime now);

// ---- Statistics ----
using RTCStatsSelector = StatsSelector;
RTCStatsReport core_get_stats(PeerConnectionCore& core,
                              SteadyTime now,
                              const RTCStatsSelector& selector);

}  // namespace kestrovan::webrtc
