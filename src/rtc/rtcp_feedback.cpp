// Feedback packets of RFC 4585 (generic NACK, PLI), RFC 5104 (FIR) and REMB.
//
// Common feedback layout (RFC 4585 6.1):
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|   FMT   |       PT      |          length               |
// |                  SSRC of packet sender                        |
// |                  SSRC of media source                         |
// :            Feedback Control Information (FCI)                 :
#include <type_traits>

#include "base/check.h"
#include "rtc/rtcp_packet.h"

namespace kestrovan::rtc {
namespace {

constexpr uint32_t kRembIdentifier = 0x52454D42;  // "REMB"
constexpr uint32_t kRembMaxMantissa = (1u << 18) - 1;

// RFC 4585 6.2.1: FCI entries of PID (16) and BLP (16).
std::optional<RtcpPacket> parse_nack(uint32_t sender, uint32_t media, ByteReader& r) {
  GenericNack nack{sender, media, {}};
  if (r.remaining() % 4 != 0)
    return std::nullopt;
  nack.pairs.reserve(r.remaining() / 4);
  while (!r.empty())
    nack.pairs.push_back({*r.u16(), *r.u16()});
  return nack;
}

// RFC 5104 4.3.1.1: FCI entries of SSRC (32), Seq nr. (8) and 24 reserved bits.
std::optional<RtcpPacket> parse_fir(uint32_t sender, uint32_t media, ByteReader& r) {
  FullIntraRequest fir{sender, media, {}};
  if (r.remaining() % 8 != 0)
    return std::nullopt;
  while (!r.empty()) {
    uint32_t ssrc = *r.u32();
    uint32_t rest = *r.u32();
    fir.entries.push_back({ssrc, static_cast<uint8_t>(rest >> 24)});
  }
  return fir;
}

// draft-alvestrand-rmcat-remb-03 2.2, after the common header:
// | Unique identifier 'R' 'E' 'M' 'B'                             |
// | Num SSRC      | BR Exp    |  BR Mantissa                      |
// | SSRC feedback ...                                             |
std::optional<RtcpPacket> parse_remb(uint32_t sender, ByteReader& r) {
  r.skip(4);  // the identifier, checked by the caller
  auto word = r.u32();
  if (!word)
    return std::nullopt;
  const uint8_t count = static_cast<uint8_t>(*word >> 24);
  const uint8_t exponent = (*word >> 18) & 0x3F;
  const uint64_t mantissa = *word & kRembMaxMantissa;
  // A bitrate past 64 bits is not a bitrate.
  if (mantissa != 0 && exponent > 0 && (mantissa >> (64 - exponent)) != 0)
    return std::nullopt;
  ReceiverEstimatedMaxBitrate remb{sender, mantissa << exponent, {}};
  for (uint8_t i = 0; i < count; ++i) {
    auto ssrc = r.u32();
    if (!ssrc)
      return std::nullopt;
    remb.ssrcs.push_back(*ssrc);
  }
  return remb;
}

size_t begin_feedback(Bytes& out, uint8_t fmt, uint8_t pt, uint32_t sender, uint32_t media) {
  size_t start = rtcp_detail::begin_packet(out, fmt, pt);
  ByteWriter w(out);
  w.u32(sender);
  w.u32(media);
  return start;
}

}  // namespace

std::vector<uint16_t> GenericNack::sequence_numbers() const {
  std::vector<uint16_t> out;
  for (const auto& pair : pairs) {
    out.push_back(pair.packet_id);
    for (int bit = 0; bit < 16; ++bit)
      if (pair.lost_bitmask & (1u << bit))
        out.push_back(static_cast<uint16_t>(pair.packet_id + bit + 1));
  }
  return out;
}

GenericNack GenericNack::from_sequence_numbers(uint32_t sender_ssrc,
                                               uint32_t media_ssrc,
                                               std::span<const uint16_t> numbers) {
  GenericNack nack{sender_ssrc, media_ssrc, {}};
  for (uint16_t seq : numbers) {
    if (!nack.pairs.empty()) {
      auto& last = nack.pairs.back();
      const uint16_t diff = static_cast<uint16_t>(seq - last.packet_id);
      if (diff >= 1 && diff <= 16) {
        last.lost_bitmask = static_cast<uint16_t>(last.lost_bitmask | (1u << (diff - 1)));
        continue;
      }
    }
    nack.pairs.push_back({seq, 0});
  }
  return nack;
}

namespace rtcp_detail {

std::optional<RtcpPacket> parse_feedback(const RtcpHeaderView& v) {
  ByteReader r(v.body);
  auto sender = r.u32();
  auto media = r.u32();
  if (!media)
    return std::nullopt;
  if (v.packet_type == kRtcpTransportFeedback) {
    if (v.count == kFmtGenericNack)
      return parse_nack(*sender, *media, r);
    if (v.count == kFmtTransportWideCc) {
      auto fb = parse_transport_feedback(v.body);
      if (!fb)
        return std::nullopt;
      return *fb;
    }
    return rtcp_detail::parse_unknown(v);
  }
  if (v.count == kFmtPictureLoss) {
    // RFC 4585 6.3.1: no FCI; anything after the header is ignored.
    return PictureLossIndication{*sender, *media};
  }
  if (v.count == kFmtFullIntraRequest)
    return parse_fir(*sender, *media, r);
  if (v.count == kFmtApplicationLayer) {
    ByteReader id = r;
    if (id.u32() == kRembIdentifier)
      return parse_remb(*sender, r);
  }
  return rtcp_detail::parse_unknown(v);
}

void serialize_feedback(const RtcpPacket& packet, Bytes& out) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, GenericNack>) {
          size_t start = begin_feedback(out, kFmtGenericNack, kRtcpTransportFeedback, p.sender_ssrc,
                                        p.media_ssrc);
          ByteWriter w(out);
          for (const auto& pair : p.pairs) {
            w.u16(pair.packet_id);
            w.u16(pair.lost_bitmask);
          }
          finish_packet(out, start);
        } else if constexpr (std::is_same_v<T, PictureLossIndication>) {
          size_t start = begin_feedback(out, kFmtPictureLoss, kRtcpPayloadFeedback, p.sender_ssrc,
                                        p.media_ssrc);
          finish_packet(out, start);
        } else if constexpr (std::is_same_v<T, FullIntraRequest>) {
          size_t start = begin_feedback(out, kFmtFullIntraRequest, kRtcpPayloadFeedback,
                                        p.sender_ssrc, p.media_ssrc);
          ByteWriter w(out);
          for (const auto& e : p.entries) {
            w.u32(e.ssrc);
            w.u32(uint32_t{e.sequence_number} << 24);
          }
          finish_packet(out, start);
        } else if constexpr (std::is_same_v<T, ReceiverEstimatedMaxBitrate>) {
          CHECK(p.ssrcs.size() <= 255);
          // The smallest exponent whose mantissa fits 18 bits; lower bits are dropped.
          uint8_t exponent = 0;
          while ((p.bitrate >> exponent) > kRembMaxMantissa)
            ++exponent;
          const auto mantissa = static_cast<uint32_t>(p.bitrate >> exponent);
          size_t start =
              begin_feedback(out, kFmtApplicationLayer, kRtcpPayloadFeedback, p.sender_ssrc, 0);
          ByteWriter w(out);
          w.u32(kRembIdentifier);
          w.u32((static_cast<uint32_t>(p.ssrcs.size()) << 24) | (uint32_t{exponent} << 18) |
                mantissa);
          for (uint32_t ssrc : p.ssrcs)
            w.u32(ssrc);
          finish_packet(out, start);
        } else {
          CHECK(false && "not a feedback packet");
        }
      },
      packet);
}

}  // namespace rtcp_detail
}  // namespace kestrovan::rtc
