// Where received RTP and RTCP go inside one BUNDLE transport (RFC 8843 section 9.2, RFC 8829
// section 5.9).
//
// RtpDemuxer finds the receiving transceiver of an RTP packet: by the MID header extension when
// the packet carries it, else by its SSRC (announced in the remote description, or learned from an
// earlier packet), else by a payload type that only one receiving transceiver negotiated. What a
// packet with a MID or a unique payload type teaches (its SSRC's transceiver) serves the packets
// of that SSRC that come without it: a browser stops sending the MID once our reports show that
// the SSRC is known.
//
// split_rtcp divides a received compound packet by what each packet concerns: reports, NACK, PLI,
// FIR, REMB and transport-wide feedback about one of our SSRCs go to the local track that sends
// it; the sender report, SDES and BYE of a remote SSRC to the remote track that receives it.
//
// Plain values; one sequence at a time (the core's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/rtcp_packet.h"
#include "rtc/rtp_packet.h"

namespace kestrovan::webrtc {

// A receiving transceiver as negotiation settled it.
struct DemuxSection {
  size_t transceiver = 0;
  std::string mid;
  std::vector<uint32_t> ssrcs;         // announced by the remote description
  std::vector<uint8_t> payload_types;  // negotiated for the section
};

enum class DemuxRule : uint8_t { Mid, Ssrc, PayloadType };

struct DemuxResult {
  size_t transceiver = 0;
  DemuxRule by = DemuxRule::Ssrc;
  bool operator==(const DemuxResult&) const = default;
};

class RtpDemuxer {
 public:
  // SSRCs learned from packets, beyond those the description announced; more are not learned.
  static constexpr size_t kMaxLearnedSsrcs = 256;

  // The receiving transceivers and the negotiated id of the MID extension (none: not negotiated).
  // What was learned stays for the transceivers that still receive.
  void configure(std::vector<DemuxSection> sections, std::optional<uint8_t> mid_extension_id);
  // None: a MID no receiving transceiver has, or nothing that names a transceiver.
  std::optional<DemuxResult> route(const rtc::RtpPacket& packet);

  const std::vector<DemuxSection>& sections() const { return sections_; }

 private:
  const DemuxSection* section_of(size_t transceiver) const;
  void learn(uint32_t ssrc, size_t transceiver);

  std::vector<DemuxSection> sections_;
  std::optional<uint8_t> mid_id_;
  std::unordered_map<uint32_t, size_t> announced_;  // SSRC to transceiver
  std::unordered_map<uint32_t, size_t> learned_;
};

struct RtcpDestination {
  std::string track_id;
  rtc::RtcpBatch packets;  // in the order they arrived
};

// The track id of the local track that sends an SSRC, or of the remote track that receives one;
// null when no track does.
using TrackOfSsrc = std::function<const std::string*(uint32_t ssrc)>;

// One destination per track the compound packet concerns, in the order of first mention; a packet
// that concerns several tracks goes to each once. `unrouted` counts the packets that concern none
// of them.
std::vector<RtcpDestination> split_rtcp(const rtc::RtcpBatch& batch,
                                        const TrackOfSsrc& local_track,
                                        const TrackOfSsrc& remote_track,
                                        uint64_t& unrouted);

}  // namespace kestrovan::webrtc
