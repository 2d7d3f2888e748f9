// RTCP packets (RFC 3550 section 6; feedback RFC 4585 and 5104; REMB; transport-wide congestion
// control feedback) and compound packets.
//
// RtcpCompoundReader walks a compound packet in place (no allocation) and gives each packet's
// header and body; parse_rtcp_compound turns it into owned RtcpPacket values, and serialize_rtcp
// writes them back. Kinds the system does not read (APP, XR, other feedback formats) stay whole as
// UnknownRtcp, so a compound packet passes through unchanged in meaning. Outside bytes never throw:
// a malformed compound packet gives nullopt. Plain values with no shared state: any thread may use
// its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"

namespace kestrovan::rtc {

// RTCP packet types (RFC 3550 12.1, RFC 4585 6.1).
inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpSourceDescription = 202;
inline constexpr uint8_t kRtcpGoodbye = 203;
inline constexpr uint8_t kRtcpApp = 204;
inline constexpr uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kRtcpPayloadFeedback = 206;    // PSFB
// Feedback message types (FMT).
inline constexpr uint8_t kFmtGenericNack = 1;        // RTPFB, RFC 4585 6.2.1
inline constexpr uint8_t kFmtTransportWideCc = 15;   // RTPFB, transport-wide CC draft 3.1
inline constexpr uint8_t kFmtPictureLoss = 1;        // PSFB, RFC 4585 6.3.1
inline constexpr uint8_t kFmtFullIntraRequest = 4;   // PSFB, RFC 5104 4.3.1
inline constexpr uint8_t kFmtApplicationLayer = 15;  // PSFB, RFC 4585 6.4 (REMB)

// One RTCP packet inside a compound packet, read in place.
struct RtcpHeaderView {
  bool padding = false;
  uint8_t count = 0;  // RC, SC or FMT: the five low bits of the first byte
  uint8_t packet_type = 0;
  ByteSpan body;    // after the 4-byte header, padding removed
  ByteSpan packet;  // the whole packet, header and padding included
};

class RtcpCompoundReader {
 public:
  explicit RtcpCompoundReader(ByteSpan compound) : rest_(compound) {}
  // The next packet; nullopt at the end or at malformed bytes (then failed() is true).
  std::optional<RtcpHeaderView> next();
  bool failed() const { return failed_; }

 private:
  ByteSpan rest_;
  bool failed_ = false;
};

// RFC 3550 6.4.1.
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24-bit signed
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sender_report = 0;              // LSR: middle 32 bits of the NTP timestamp
  uint32_t delay_since_last_sender_report = 0;  // DLSR, units of 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_timestamp = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> report_blocks;  // at most 31
  Bytes profile_extension;                 // whole 32-bit words
  // The middle 32 bits of the NTP timestamp, which receivers echo as LSR.
  uint32_t ntp_middle() const { return static_cast<uint32_t>(ntp_timestamp >> 16); }
  bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> report_blocks;  // at most 31
  Bytes profile_extension;
  bool operator==(const ReceiverReport&) const = default;
};

// RFC 3550 6.5.
inline constexpr uint8_t kSdesCname = 1;
struct SdesItem {
  uint8_t type = kSdesCname;  // 1-8
  std::string value;          // at most 255 bytes
  bool operator==(const SdesItem&) const = default;
};
struct SdesChunk {
  uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;  // at most 31
  bool operator==(const SourceDescription&) const = default;
};

// RFC 3550 6.6.
struct Goodbye {
  std::vector<uint32_t> ssrcs;  // at most 31
  std::string reason;           // at most 255 bytes; empty: none
  bool operator==(const Goodbye&) const = default;
};

// RFC 4585 6.2.1: PID and the bitmask of the 16 following lost packets.
struct NackPair {
  uint16_t packet_id = 0;
  uint16_t lost_bitmask = 0;
  bool operator==(const NackPair&) const = default;
};
struct GenericNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<NackPair> pairs;
  // The sequence numbers the pairs name, pair by pair, each PID before its bitmask's numbers.
  std::vector<uint16_t> sequence_numbers() const;
  // Pairs naming exactly these numbers; each number joins the current pair when it lies 1-16 after
  // its PID (modulo 2^16), else starts a new pair. Ascending input gives the fewest pairs.
  static GenericNack from_sequence_numbers(uint32_t sender_ssrc,
                                           uint32_t media_ssrc,
                                           std::span<const uint16_t> numbers);
  bool operator==(const GenericNack&) const = default;
};

struct PictureLossIndication {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

// RFC 5104 4.3.1. The media source SSRC of the common header is 0; the entries name the sources.
struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence_number = 0;
  bool operator==(const FirEntry&) const = default;
};
struct FullIntraRequest {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<FirEntry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Receiver estimated maximum bitrate (draft-alvestrand-rmcat-remb-03 2.2): an application-layer
// PSFB with the identifier "REMB". The bitrate travels as an 18-bit mantissa and a 6-bit exponent;
// a bitrate that needs more than 18 significant bits is written rounded down.
struct ReceiverEstimatedMaxBitrate {
  uint32_t sender_ssrc = 0;
  uint64_t bitrate = 0;         // bit/s
  std::vector<uint32_t> ssrcs;  // at most 255
  bool operator==(const ReceiverEstimatedMaxBitrate&) const = default;
};

// Transport-wide congestion control feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01
// section 3.1). One entry per transport-wide sequence number from base_sequence on.
struct TransportFeedback {
  enum class Status : uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2 };
  struct PacketStatus {
    Status status = Status::NotReceived;
    // Receive delta in 250 µs ticks against the previous received packet (the first against the
    // reference time); 0-255 for SmallDelta, any int16 for LargeDelta, 0 when not received.
    int32_t delta = 0;
    bool operator==(const PacketStatus&) const = default;
  };
  static constexpr int64_t kDeltaTickMicros = 250;
  static constexpr int64_t kReferenceTimeMicros = 64'000;

  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  int32_t reference_time = 0;  // 24-bit signed, units of 64 ms
  uint8_t feedback_count = 0;
  std::vector<PacketStatus> packets;  // at most 65535

  // Builds feedback from arrival times in microseconds (nullopt: not received) of the packets
  // base_sequence, base_sequence + 1, ...; nullopt when a delta does not fit 16 bits (the caller
  // then splits the feedback).
  static std::optional<TransportFeedback> from_arrivals(
      uint32_t sender_ssrc,
      uint32_t media_ssrc,
      uint16_t base_sequence,
      uint8_t feedback_count,
      std::span<const std::optional<int64_t>> arrival_micros);
  // Arrival times in microseconds (reference time included) of every packet, nullopt when lost.
  std::vector<std::optional<int64_t>> arrival_micros() const;
  bool operator==(const TransportFeedback&) const = default;
};

// A packet kind the system does not read, kept whole.
struct UnknownRtcp {
  uint8_t packet_type = 0;
  uint8_t count = 0;     // the five low bits of the first byte
  bool padding = false;  // the P bit; the padding stays in body
  Bytes body;            // whole 32-bit words
  bool operator==(const UnknownRtcp&) const = default;
};

using RtcpPacket = std::variant<SenderReport,
                                ReceiverReport,
                                SourceDescription,
                                Goodbye,
                                GenericNack,
                                PictureLossIndication,
                                FullIntraRequest,
                                ReceiverEstimatedMaxBitrate,
                                TransportFeedback,
                                UnknownRtcp>;

// The RTCP packets of one compound packet, the unit that tracks write and read.
using RtcpBatch = std::vector<RtcpPacket>;

// One packet from its in-place view; nullopt when its body does not match its type.
std::optional<RtcpPacket> parse_rtcp_packet(const RtcpHeaderView& view);
// Every packet of a compound (or reduced-size, RFC 5506) packet; nullopt when any is malformed or
// the input is empty.
std::optional<std::vector<RtcpPacket>> parse_rtcp_compound(ByteSpan compound);

// Appends one packet (no padding). Values beyond a field's range are programming errors (CHECK).
void serialize_rtcp(const RtcpPacket& packet, Bytes& out);
Bytes serialize_rtcp_compound(std::span<const RtcpPacket> packets);

// A short text form for logs: "PictureLossIndication { sender_ssrc: 1, media_ssrc: 2 }".
std::string rtcp_to_string(const RtcpPacket& packet);

// True for PLI and FIR, the packets that ask the sender for a keyframe.
bool is_keyframe_request(const RtcpPacket& packet);

// Internal: the per-kind body codecs, shared by the implementation files.
namespace rtcp_detail {
std::optional<RtcpPacket> parse_feedback(const RtcpHeaderView& view);
std::optional<TransportFeedback> parse_transport_feedback(ByteSpan body);
// The packet kept as it stands, for a type or format this code does not read.
std::optional<RtcpPacket> parse_unknown(const RtcpHeaderView& view);
// Writes a header with a placeholder length and returns where the packet starts; finish_packet
// pads the body to a whole word and fills in the length.
size_t begin_packet(Bytes& out, uint8_t count, uint8_t packet_type);
void finish_packet(Bytes& out, size_t start);
void serialize_feedback(const RtcpPacket& packet, Bytes& out);
void serialize_transport_feedback(const TransportFeedback& fb, Bytes& out);
}  // namespace rtcp_detail

}  // namespace kestrovan::rtc
