// The statistics report of the peer-connection core (W3C webrtc-stats): one entry per object, each
// with its id and the instant of the report. Which entries a report holds follows its selector:
// everything, or what one sender or one receiver sends or receives and the entries those refer to
// (codec, transport, candidate pair, candidates). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webrtc/core/core_types.h"

namespace kestrovan::webrtc {

struct StatsSelector {
  enum class Kind : uint8_t { All, Sender, Receiver };
  Kind kind = Kind::All;
  size_t index = 0;  // of the sender's or receiver's transceiver

  static StatsSelector all() { return {}; }
  static StatsSelector of(RTCRtpSenderId id) { return {Kind::Sender, id.index}; }
  static StatsSelector of(RTCRtpReceiverId id) { return {Kind::Receiver, id.index}; }
  bool operator==(const StatsSelector&) const = default;
};

struct RTCPeerConnectionStats {
  std::string id;
  SteadyTime timestamp;
  uint32_t data_channels_opened = 0;
  uint32_t data_channels_closed = 0;
};

struct RTCTransportStats {
  std::string id;
  SteadyTime timestamp;
  // Every datagram of the connection: STUN, DTLS, SRTP and SRTCP.
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  RTCIceRole ice_role = RTCIceRole::Unspecified;
  std::string ice_local_username_fragment;
  RTCIceTransportState ice_state = RTCIceTransportState::New;
  RTCDtlsTransportState dtls_state = RTCDtlsTransportState::New;
  std::string dtls_role;    // "client", "server" or "unknown"
  std::string srtp_cipher;  // "SRTP_AEAD_AES_128_GCM"...; empty before the handshake
  std::string selected_candidate_pair_id;
  uint32_t selected_candidate_pair_changes = 0;
};

struct RTCIceCandidatePairStats {
  std::string id;
  SteadyTime timestamp;
  std::string transport_id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  std::string state;  // "waiting", "in-progress", "failed", "succeeded"
  bool nominated = false;
  bool selected = false;
  // Counted while the pair was the selected one.
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  double total_round_trip_time = 0;    // seconds
  double current_round_trip_time = 0;  // seconds
  uint64_t requests_sent = 0;
  uint64_t requests_received = 0;
  uint64_t responses_sent = 0;
  uint64_t responses_received = 0;
};

struct RTCIceCandidateStats {
  std::string id;
  SteadyTime timestamp;
  bool remote = false;  // "remote-candidate", else "local-candidate"
  std::string transport_id;
  std::string address;
  uint16_t port = 0;
  std::string protocol;        // "udp", "tcp"
  std::string candidate_type;  // "host", "srflx", "prflx", "relay"
  uint32_t priority = 0;
  std::string foundation;
  std::optional<std::string> url;
  std::string related_address;
  uint16_t related_port = 0;
  std::string tcp_type;
};

struct RTCCodecStats {
  std::string id;
  SteadyTime timestamp;
  std::string transport_id;
  uint8_t payload_type = 0;
  std::string mime_type;
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
};

struct RTCOutboundRtpStreamStats {
  std::string id;
  SteadyTime timestamp;
  uint32_t ssrc = 0;
  std::string kind;  // "audio", "video"
  std::string transport_id;
  std::string codec_id;
  std::string mid;
  std::string track_identifier;
  // What left the chain towards the network, resends included.
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;  // payload bytes
  uint64_t header_bytes_sent = 0;
  // Feedback the peer sent about this stream.
  uint32_t nack_count = 0;
  uint32_t pli_count = 0;
  uint32_t fir_count = 0;
  bool active = true;
};

struct RTCInboundRtpStreamStats {
  std::string id;
  SteadyTime timestamp;
  uint32_t ssrc = 0;
  std::string kind;
  std::string transport_id;
  std::string codec_id;
  std::string mid;
  std::string track_identifier;
  uint64_t packets_received = 0;
  uint64_t bytes_received = 0;  // payload bytes
  uint64_t header_bytes_received = 0;
  int64_t packets_lost = 0;  // RFC 3550 A.3: expected minus received, may be negative
  std::optional<SteadyTime> last_packet_received_timestamp;
  double jitter = 0;  // seconds (RFC 3550 A.8)
  // Feedback we sent about this stream.
  uint32_t nack_count = 0;
  uint32_t pli_count = 0;
  uint32_t fir_count = 0;
};

struct RTCDataChannelStats {
  std::string id;
  SteadyTime timestamp;
  std::string label;
  std::string protocol;
  std::optional<uint16_t> data_channel_identifier;  // the SCTP stream, once chosen
  RTCDataChannelState state = RTCDataChannelState::Connecting;
  uint64_t messages_sent = 0;
  uint64_t bytes_sent = 0;
  uint64_t messages_received = 0;
  uint64_t bytes_received = 0;
};

using RTCStats = std::variant<RTCPeerConnectionStats,
                              RTCTransportStats,
                              RTCIceCandidatePairStats,
                              RTCIceCandidateStats,
                              RTCCodecStats,
                              RTCOutboundRtpStreamStats,
                              RTCInboundRtpStreamStats,
                              RTCDataChannelStats>;

// The W3C type of an entry: "peer-connection", "transport", "candidate-pair", "local-candidate",
// "remote-candidate", "codec", "outbound-rtp", "inbound-rtp", "data-channel".
std::string_view stats_type(const RTCStats& entry);
const std::string& stats_id(const RTCStats& entry);
// "CP" and the two candidates' stats ids.
std::string candidate_pair_stats_id(const RTCIceCandidatePair& pair);

struct RTCStatsReport {
  SteadyTime timestamp;
  std::vector<RTCStats> entries;

  const RTCStats* get(std::string_view id) const;
  // Every entry of one kind, in report order.
  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (const auto& e : entries)
      if (const auto* v = std::get_if<T>(&e))
        out.push_back(v);
    return out;
  }
};

}  // namespace kestrovan::webrtc
